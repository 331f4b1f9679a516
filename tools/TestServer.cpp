// A scriptable HTTP server on loopback for the end-to-end tests and the benchmark; it also plays the proxy.
//
//   TestServer [--script FILE] [--record DIR] [--lifetime SECONDS] [--ipv6]
//
// Listens on a free port of 127.0.0.1 (or ::1), writes "PORT <n>" and a line feed to standard output, and
// answers each request with the next step of the script; the last step serves every request after it.
// With --record, request number k (counted from 1 in the order the requests arrive) is stored byte for
// byte, head and body, as DIR/request-<k>, and every accepted connection adds a file DIR/connection-<n>.
// The server ends when its standard input reaches its end, or after the lifetime (default 60 s).
//
// The script: one directive per line, steps separated by a line "next". In texts, \r \n \t \\ and \xHH
// stand for their bytes.
//   status CODE [REASON]      status line (default 200 OK)
//   version TEXT              protocol in the status line (default HTTP/1.1)
//   header NAME: VALUE        a header line, as written
//   body TEXT                 body text (appended; may be given more than once)
//   body-repeat N TEXT        TEXT repeated N times, appended to the body
//   gzip [NAME]               gzip the body and send Content-Encoding: NAME (default gzip)
//   framing length|chunked|close|none
//                             Content-Length (default), chunked, delimited by the close, or no framing
//                             header at all (the script's own headers then say what they say)
//   truncate N                send only the first N bytes of the (encoded) body, then close
//   delay MS                  wait before sending the reply
//   trickle MS                send the body one byte at a time, MS apart
//   split N MS                send the first N bytes of the (encoded) body, wait MS, then send the rest
//   raw TEXT                  send TEXT (appended) instead of a built reply, then close
//   endless TEXT              after the reply (raw or built), send TEXT over and over until the client
//                             goes away, as a peer does whose line, head or body never ends
//   drop                      close the connection without answering
//   hang                      never answer; keep the connection open
//   tunnel PORT               answer a CONNECT with 200 and relay the connection to 127.0.0.1:PORT
// Blank lines and lines starting with # are ignored.

#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Step {
    std::string version = "HTTP/1.1";
    std::string status = "200 OK";
    std::vector<std::string> headers;
    std::string body;
    bool gzip = false;
    std::string gzip_name = "gzip";
    std::string framing = "length";
    std::optional<std::size_t> truncate;
    int delay_ms = 0;
    int trickle_ms = 0;
    std::size_t split_at = 0;
    int split_ms = 0;
    std::optional<std::string> raw;
    std::string endless;
    bool drop = false;
    bool hang = false;
    int tunnel_port = 0;
};

std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'r') out += '\r';
        else if (c == 'n') out += '\n';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

std::vector<Step> ReadScript(const std::string& path) {
    std::vector<Step> steps(1);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "TestServer: cannot read " << path << "\n";
        std::exit(2);
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        Step& step = steps.back();
        if (word == "next") steps.emplace_back();
        else if (word == "status") step.status = rest;
        else if (word == "version") step.version = rest;
        else if (word == "header") step.headers.push_back(Unescape(rest));
        else if (word == "body") step.body += Unescape(rest);
        else if (word == "body-repeat") {
            const std::size_t gap = rest.find(' ');
            const long count = std::stol(rest.substr(0, gap));
            const std::string unit = Unescape(gap == std::string::npos ? "" : rest.substr(gap + 1));
            for (long i = 0; i < count; ++i) step.body += unit;
        } else if (word == "gzip") {
            step.gzip = true;
            if (!rest.empty()) step.gzip_name = rest;
        } else if (word == "framing") step.framing = rest;
        else if (word == "truncate") step.truncate = std::stoul(rest);
        else if (word == "delay") step.delay_ms = std::stoi(rest);
        else if (word == "trickle") step.trickle_ms = std::stoi(rest);
        else if (word == "split") {
            const std::size_t gap = rest.find(' ');
            step.split_at = std::stoul(rest.substr(0, gap));
            step.split_ms = gap == std::string::npos ? 0 : std::stoi(rest.substr(gap + 1));
        } else if (word == "raw") step.raw = step.raw.value_or("") + Unescape(rest);
        else if (word == "endless") step.endless = Unescape(rest);
        else if (word == "drop") step.drop = true;
        else if (word == "hang") step.hang = true;
        else if (word == "tunnel") step.tunnel_port = std::stoi(rest);
        else {
            std::cerr << "TestServer: unknown directive " << word << "\n";
            std::exit(2);
        }
    }
    return steps;
}

std::string Gzip(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Server {
    std::vector<Step> steps;
    std::string record_dir;
    std::atomic<int> requests{0};
    std::atomic<int> connections{0};
    int lifetime_s = 60;

    void Record(const std::string& name, const std::string& bytes) const {
        if (record_dir.empty()) return;
        const std::string path = record_dir + "/" + name;
        {
            std::ofstream out(path + ".part", std::ios::binary);
            out << bytes;
        }
        std::rename((path + ".part").c_str(), path.c_str());  // whole or not at all
    }

    void Sleep(int ms) const { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    void HangForever() const {
        for (;;) Sleep(1000);
    }

    void Relay(tcp::socket& client, int port) const {
        asio::io_context io;
        tcp::socket target(io);
        boost::system::error_code ec;
        target.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
        if (ec) return;
        asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
        auto pump = [](tcp::socket& from, tcp::socket& to) {
            char buffer[16384];
            boost::system::error_code e;
            for (;;) {
                const std::size_t n = from.read_some(asio::buffer(buffer), e);
                if (e || asio::write(to, asio::buffer(buffer, n), e) != n || e) break;
            }
            to.shutdown(tcp::socket::shutdown_send, e);
        };
        std::thread back([&] { pump(target, client); });
        pump(client, target);
        back.join();
    }

    // The step's endless text, in writes of about 64 KiB, until a write fails.
    static void SendEndlessly(tcp::socket& socket, const std::string& unit) {
        if (unit.empty()) return;
        std::string block;
        while (block.size() < 65536) block += unit;
        boost::system::error_code ec;
        while (!ec) asio::write(socket, asio::buffer(block), ec);
    }

    // Sends one reply; returns false when the connection must end after it.
    bool Answer(tcp::socket& socket, const Step& step) const {
        boost::system::error_code ec;
        if (step.delay_ms) Sleep(step.delay_ms);
        if (step.raw) {
            asio::write(socket, asio::buffer(*step.raw), ec);
            if (!ec) SendEndlessly(socket, step.endless);
            return false;
        }
        std::string body = step.gzip ? Gzip(step.body) : step.body;
        std::string head = step.version + " " + step.status + "\r\n";
        for (const std::string& header : step.headers) head += header + "\r\n";
        if (step.gzip) head += "Content-Encoding: " + step.gzip_name + "\r\n";
        if (step.framing == "length") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        if (step.framing == "chunked") {
            head += "Transfer-Encoding: chunked\r\n";
            std::ostringstream chunked;
            // Two chunks when there is enough body, to exercise the chunk boundaries.
            const std::size_t half = body.size() / 2;
            if (half) chunked << std::hex << half << "\r\n" << body.substr(0, half) << "\r\n";
            if (body.size() - half) chunked << std::hex << body.size() - half << "\r\n" << body.substr(half) << "\r\n";
            chunked << "0\r\n\r\n";
            body = chunked.str();
        }
        head += "\r\n";
        bool keep = step.framing == "length" || step.framing == "chunked";
        if (step.truncate && *step.truncate < body.size()) {
            body.resize(*step.truncate);
            keep = false;
        }
        asio::write(socket, asio::buffer(head), ec);
        if (ec) return false;
        if (step.trickle_ms) {
            for (const char c : body) {
                Sleep(step.trickle_ms);
                if (asio::write(socket, asio::buffer(&c, 1), ec) != 1 || ec) return false;
            }
        } else if (step.split_at && step.split_at < body.size()) {
            // The client has the first part whole, and waits for the rest, before the rest comes.
            asio::write(socket, asio::buffer(body.data(), step.split_at), ec);
            Sleep(step.split_ms);
            if (!ec) asio::write(socket, asio::buffer(body.data() + step.split_at, body.size() - step.split_at), ec);
        } else {
            asio::write(socket, asio::buffer(body), ec);
        }
        if (!step.endless.empty()) {
            if (!ec) SendEndlessly(socket, step.endless);
            return false;
        }
        return keep && !ec;
    }

    void Serve(tcp::socket socket) {
        Record("connection-" + std::to_string(++connections), "");
        asio::streambuf input;
        boost::system::error_code ec;
        for (;;) {
            const std::size_t head_size = asio::read_until(socket, input, "\r\n\r\n", ec);
            if (ec) return;
            std::string request(asio::buffers_begin(input.data()),
                                asio::buffers_begin(input.data()) + static_cast<std::ptrdiff_t>(head_size));
            input.consume(head_size);
            std::size_t length = 0;
            std::istringstream lines(request);
            for (std::string line; std::getline(lines, line);) {
                const std::string lower = Lower(line);
                if (lower.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
            }
            if (input.size() < length) asio::read(socket, input, asio::transfer_exactly(length - input.size()), ec);
            if (ec) return;
            request.append(asio::buffers_begin(input.data()),
                           asio::buffers_begin(input.data()) + static_cast<std::ptrdiff_t>(length));
            input.consume(length);
            const int number = ++requests;
            Record("request-" + std::to_string(number), request);
            const Step& step = steps[std::min(static_cast<std::size_t>(number), steps.size()) - 1];
            if (step.hang) HangForever();
            if (step.drop) return;
            if (step.tunnel_port && request.rfind("CONNECT ", 0) == 0) {
                Relay(socket, step.tunnel_port);
                return;
            }
            if (!Answer(socket, step)) {
                socket.shutdown(tcp::socket::shutdown_both, ec);
                return;
            }
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    auto server = std::make_shared<Server>();
    bool ipv6 = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--script" && i + 1 < argc) server->steps = ReadScript(argv[++i]);
        else if (arg == "--record" && i + 1 < argc) server->record_dir = argv[++i];
        else if (arg == "--lifetime" && i + 1 < argc) server->lifetime_s = std::atoi(argv[++i]);
        else if (arg == "--ipv6") ipv6 = true;
        else {
            std::cerr << "usage: TestServer [--script FILE] [--record DIR] [--lifetime SECONDS] [--ipv6]\n";
            return 2;
        }
    }
    if (server->steps.empty()) server->steps.emplace_back();

    asio::io_context io;
    tcp::acceptor acceptor(io);
    const tcp::endpoint local(asio::ip::make_address(ipv6 ? "::1" : "127.0.0.1"), 0);
    acceptor.open(local.protocol());
    acceptor.bind(local);
    acceptor.listen(512);
    std::printf("PORT %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);

    // Every wait is bounded: the server ends with its standard input, or after its lifetime at the latest.
    std::thread([] {
        char c;
        while (read(STDIN_FILENO, &c, 1) > 0) {
        }
        _exit(0);
    }).detach();
    std::thread([lifetime = server->lifetime_s] {
        std::this_thread::sleep_for(std::chrono::seconds(lifetime));
        _exit(0);
    }).detach();

    for (;;) {
        tcp::socket socket(io);
        boost::system::error_code ec;
        acceptor.accept(socket, ec);
        if (ec) continue;
        std::thread([server, s = std::move(socket)]() mutable { server->Serve(std::move(s)); }).detach();
    }
}

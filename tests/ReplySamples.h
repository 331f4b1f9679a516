#pragma once
// Generated replies for the matcher's tests and benchmarks: realistic ones as a service sends them, and
// hostile texts dense in markup built to make matching slow.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace vantrel::samples {

inline std::string EnvelopeStart(std::string_view function) {
    return std::string(R"(<?xml version="1.0" encoding="utf-8"?>)"
                       R"(<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/")"
                       R"( xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")"
                       R"( xmlns:xsd="http://www.w3.org/2001/XMLSchema"><soap:Body>)") +
           "<" + std::string(function) + R"(Response xmlns="http://tempuri.org/">)";
}

inline std::string EnvelopeEnd(std::string_view function) {
    return "</" + std::string(function) + "Response></soap:Body></soap:Envelope>";
}

// The reply to a Complete call.
inline std::string CompleteReply() {
    return EnvelopeStart("Complete") + "<CompleteResult>OK</CompleteResult>" + EnvelopeEnd("Complete");
}

// A SOAP 1.1 fault as an ASMX service sends it, with the fault string given.
inline std::string FaultReply(std::string_view faultstring) {
    return std::string(R"(<?xml version="1.0" encoding="utf-8"?>)"
                       R"(<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>)"
                       "<soap:Fault><faultcode>soap:Server</faultcode><faultstring>") +
           std::string(faultstring) + "</faultstring><detail /></soap:Fault></soap:Body></soap:Envelope>";
}

// About `size` bytes of records of leaf elements inside one response; on one line without any white
// space between elements, or indented over lines.
inline std::string LeafReply(std::size_t size, bool one_line) {
    const std::string nl = one_line ? "" : "\r\n", in = one_line ? "" : "    ";
    std::string reply = EnvelopeStart("GetUnitData") + nl + in + "<GetUnitDataResult>OK</GetUnitDataResult>" + nl;
    for (std::size_t i = 0; reply.size() < size; ++i) {
        const std::string n = std::to_string(i);
        reply += in + "<Unit>" + nl + in + in + "<Serial>SN" + n + "</Serial>" + nl + in + in + "<Station>T" +
                 std::to_string(i % 17) + "</Station>" + nl + in + in + "<Status>PASS</Status>" + nl + in + in +
                 "<Note>Lot&amp;" + n + "</Note>" + nl + in + "</Unit>" + nl;
    }
    return reply + EnvelopeEnd("GetUnitData");
}

// About `size` bytes of a one-line GetKeyInfoFromView reply listing name/value pairs.
inline std::string KeyInfoReply(std::size_t size) {
    std::string reply =
        EnvelopeStart("GetKeyInfoFromView") + "<GetKeyInfoFromViewResult>OK</GetKeyInfoFromViewResult><KeyInfos>";
    for (std::size_t i = 0; reply.size() < size; ++i) {
        reply += "<KeyInfo><InfoName>KEY" + std::to_string(i) + "</InfoName><InfoValue>V&lt;" + std::to_string(i * 7) +
                 "&gt;</InfoValue></KeyInfo>";
    }
    return reply + "</KeyInfos>" + EnvelopeEnd("GetKeyInfoFromView");
}

enum class Hostile {
    kRandom,      // random '<', '>', '/', 'a', 'b', "</a>", with no white space and no ':'
    kPeriodic,    // <a>x</a>x</a>y repeated: every start sees many closers with the same first pieces
    kReopened,    // <x>y</x>y</x>... one name across ever more markup
    kNested,      // <a><a><a>... then x</a></a>...: many starts, one closer each
    kNamespaces,  // <a xmlns=>x</b> repeated on one line: every start scans the rest of the line
};

inline std::string HostileText(Hostile kind, std::size_t size, std::uint64_t seed = 1) {
    std::string text;
    text.reserve(size + 64);
    switch (kind) {
        case Hostile::kRandom: {
            std::mt19937_64 random(seed);
            static constexpr std::string_view kPieces[] = {"<", "<", ">", ">", "/", "a", "b", "</", "</a>", "<a>"};
            while (text.size() < size) text += kPieces[random() % std::size(kPieces)];
            break;
        }
        case Hostile::kPeriodic:
            while (text.size() < size) text += "<a>x</a>x</a>y";
            break;
        case Hostile::kReopened:
            text = "<x>";
            while (text.size() < size) text += "y</x>";
            break;
        case Hostile::kNested: {
            const std::size_t depth = size / 9;
            for (std::size_t i = 0; i < depth; ++i) text += "<a>";
            text += "x";
            for (std::size_t i = 0; i < depth; ++i) text += "</a>";
            break;
        }
        case Hostile::kNamespaces:
            while (text.size() < size) text += "<a xmlns=>x</b>";
            break;
    }
    return text;
}

}  // namespace vantrel::samples

#include "ServiceExchange.h"

#include "HttpClient.h"
#include "PasswordMasking.h"
#include "ProxyChoice.h"
#include "ReplyParsers.h"
#include "Text.h"

namespace vantrel {

std::string BuildArgumentFragment(std::string_view function_name, const ArgumentSet& arguments) {
    std::string fragment;
    for (const auto& [name, value] : arguments) {
        fragment.append("<").append(name).append(">").append(value).append("</").append(name).append(">");
    }
    if (function_name == kCompleteFunction) {
        const auto serial = arguments.find("UnitSerialNumber");
        fragment.append("<TrnDatas><TrnData>")
            .append(serial == arguments.end() ? std::string_view{} : std::string_view(serial->second))
            .append("</TrnData></TrnDatas>");
    }
    return fragment;
}

std::string BuildEnvelope(std::string_view function_name, std::string_view argument_fragment) {
    std::string envelope =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
        "\t<soap:Body>\n"
        "\t\t<";
    envelope.append(function_name).append(" xmlns=\"").append(kServiceNamespace).append("\">\n");
    envelope.append("\t\t\t").append(argument_fragment).append("\n");
    envelope.append("\t\t</").append(function_name).append(">\n");
    envelope.append("\t</soap:Body>\n</soap:Envelope>");
    return envelope;
}

// The client's failure kinds as the program's own; the compiler sees to it that none is left out.
ErrorKind KindOf(http::FailureKind kind) {
    using enum http::FailureKind;
    switch (kind) {
        case kUrl: return ErrorKind::kUrl;
        case kHeader: return ErrorKind::kHeader;
        case kScheme: return ErrorKind::kScheme;
        case kProxy: return ErrorKind::kProxy;
        case kLookup: return ErrorKind::kLookup;
        case kConnect: return ErrorKind::kConnect;
        case kConnectTimeout: return ErrorKind::kConnectTimeout;
        case kTls: return ErrorKind::kTls;
        case kConnection: return ErrorKind::kConnection;
        case kReply: return ErrorKind::kReply;
        case kTimeLimit: return ErrorKind::kTimeLimit;
        case kRedirect: return ErrorKind::kRedirect;
        case kLocation: return ErrorKind::kLocation;
        case kBody: return ErrorKind::kBody;
        case kGzip: return ErrorKind::kGzip;
        case kBodyLimit: return ErrorKind::kBodyLimit;
        case kMemory: return ErrorKind::kMemory;
        case kClient: return ErrorKind::kClient;
    }
    return ErrorKind::kClient;
}

FailureDescription DescribeFailure(http::FailureKind kind) {
    const KindDescription description = Describe(KindOf(kind));
    return {description.label, description.sent};
}

Sent SentOf(const http::Failure& failure) {
    // After a redirect the first server had the whole request, whatever failed later and wherever the
    // redirect led, the service URL itself included.
    if (!failure.followed.empty()) return Sent::kYes;
    const Sent sent = DescribeFailure(failure.kind).sent;
    if (sent != Sent::kMaybe) return sent;
    switch (failure.progress) {
        case http::Progress::kNothingSent: return Sent::kNo;
        case http::Progress::kRequestSent: return Sent::kMaybe;
        case http::Progress::kReplyHeaders: return Sent::kYes;
    }
    return Sent::kMaybe;
}

namespace {

// The detail of a failure and the record it is shown as.
Error CauseRecord(const http::Failure& failure) { return MakeError(failure.detail, KindOf(failure.kind)); }

std::string_view ProgressText(http::Progress progress) {
    switch (progress) {
        case http::Progress::kNothingSent: return "nothing sent";
        case http::Progress::kRequestSent: return "request sent, no reply";
        case http::Progress::kReplyHeaders: return "reply headers received";
    }
    return "nothing sent";
}

}  // namespace

std::string ProgressText(const http::Failure& failure) {
    // A failure at a redirect's location, even one that leads back to the service URL, comes after the
    // service had the request.
    if (!failure.followed.empty())
        return Concat({"request sent and redirected; at the new location: ", ProgressText(failure.hop_progress)});
    return std::string(ProgressText(failure.progress));
}

Error ExchangeFailure(const http::Failure& failure) {
    Error cause = CauseRecord(failure);
    cause.sent = SentOf(failure);
    // Once the final reply's headers are in, the request is no longer to blame: the cause stands alone.
    if (failure.in_body) return cause;
    const std::string op = failure.kind == http::FailureKind::kUrl ? "parse" : "Post";
    Error error{.kind = ErrorKind::kExchange,
                .message = op + " " + Quote(failure.url) + ": " + cause.message,
                .fields = {{"Op", op}, {"URL", failure.url}},
                .cause = nullptr,
                .sent = cause.sent};
    error.cause = std::make_shared<const Error>(std::move(cause));
    return error;
}

namespace {

std::string RedirectText(const http::FollowedRedirect& redirect) {
    return Concat({std::to_string(redirect.status), " to ", redirect.location, ": ",
                   redirect.repeats_request ? "POST repeated" : "GET without body"});
}

// The first half of every exchange: the service URL as a request for the function, or the failure that
// ends it as a URL that does not parse; and the failure's notes as the log shows them.
class ExchangeStart {
public:
    explicit ExchangeStart(const ExchangeInput& input) : input_(input) {
        const ServiceAddress& service = input.service;
        if (!service.problem.empty()) {
            problem_ = service.problem;
        } else if (auto url = http::ParseUrl(service.url)) {
            url_ = std::move(*url);
        } else {
            problem_ = url.error();
        }
        if (!url_) url_text_ = http::MaskPassword(service.url);
    }

    // The request, or the URL failure.
    std::expected<http::Request, http::Failure> Request(std::string_view function_name) const {
        if (!url_) {
            http::Failure failure;
            failure.kind = http::FailureKind::kUrl;
            failure.detail = problem_;
            failure.url = url_text_;
            return std::unexpected(std::move(failure));
        }
        // In the order they travel; the client puts Host first and Content-Length after User-Agent.
        http::Request request{.method = "POST", .url = *url_, .headers = {}, .body = {}};
        request.headers.push_back({"User-Agent", "VantrelClient-TE"});
        request.headers.push_back({"Content-Type", "text/xml; charset=utf-8"});
        request.headers.push_back({"Soapaction", std::string(kServiceNamespace) + "/" + std::string(function_name)});
        return request;
    }

    // The error that ends the run, with the notes a person at the line reads.
    Error Failed(http::Failure failure, ExchangeNotes& notes) const {
        // The first request's URL is the service URL: shown as the server option masks it.
        const ServiceAddress& service = input_.service;
        if (failure.followed.empty() && !service.shown_url.empty()) failure.url = service.shown_url;
        // The server option's own problem is told without quoting its password; any other detail may quote it.
        if (url_ || service.problem.empty()) failure.detail = http::HidePassword(failure.detail, service.password);
        for (const auto& redirect : failure.followed) notes.redirects.push_back(RedirectText(redirect));
        notes.cause = vantrel::ProgressText(failure) + "; " + failure.detail;
        return ExchangeFailure(failure);
    }

private:
    const ExchangeInput& input_;
    std::optional<http::Url> url_;
    std::string url_text_;
    std::string problem_;
};

}  // namespace

std::optional<std::string> ServiceRoute(const ExchangeInput& input) {
    if (!input.service.problem.empty()) return std::nullopt;
    const auto url = http::ParseUrl(input.service.url);
    if (!url) return std::nullopt;
    const auto route = http::ChooseRoute(*url, input.options.environment);
    if (!route) return std::nullopt;
    return http::HidePassword(http::RouteText(*route), input.service.password);
}

CheckOutcome CheckService(std::string_view function_name, const ExchangeInput& input) {
    CheckOutcome outcome;
    const ExchangeStart start(input);
    auto request = start.Request(function_name);
    if (!request) {
        outcome.report = std::unexpected(start.Failed(std::move(request.error()), outcome.notes));
        return outcome;
    }
    http::ExchangeOptions options = input.options;
    options.check_only = true;
    auto reached = http::Perform(std::move(*request), options);
    if (!reached) {
        outcome.report = std::unexpected(start.Failed(std::move(reached.error()), outcome.notes));
        return outcome;
    }
    outcome.report =
        CheckReport{.connected_to = std::move(reached->connected_to), .certificate = std::move(reached->certificate)};
    return outcome;
}

ExchangeOutcome OstrandWebService(std::string_view function_name, const ArgumentSet& arguments,
                                  const ExchangeInput& input) {
    ExchangeOutcome outcome;
    const ExchangeStart start(input);
    auto request = start.Request(function_name);
    if (!request) {
        outcome.results = std::unexpected(start.Failed(std::move(request.error()), outcome.notes));
        return outcome;
    }
    request->body = BuildEnvelope(function_name, BuildArgumentFragment(function_name, arguments));
    auto reply = http::Perform(std::move(*request), input.options);
    if (!reply) {
        outcome.results = std::unexpected(start.Failed(std::move(reply.error()), outcome.notes));
        return outcome;
    }
    for (const auto& redirect : reply->redirects) outcome.notes.redirects.push_back(RedirectText(redirect));
    outcome.notes.reply = std::to_string(reply->status) + " " + Quote(reply->reason) + ", " +
                          std::to_string(reply->body.size()) + " bytes";
    if (reply->gzip) outcome.notes.reply += ", gzip " + std::to_string(reply->wire_size) + " bytes on the wire";

    auto results = function_name == kKeyInfoFunction ? ParseInfoNameValues(reply->body, function_name)
                                                     : ParseWebServiceResult(reply->body, function_name);
    if (!results) {
        outcome.notes.cause = Concat({ProgressText(http::Progress::kReplyHeaders), "; ", results.error().message});
        // The service answered: it had the request.
        results.error().sent = Sent::kYes;
        outcome.results = std::unexpected(std::move(results.error()));
        return outcome;
    }
    if (results->empty()) (*results)["RESULT"] = "NG, " + std::string(function_name) + ": Empty Response.";
    outcome.results = std::move(*results);
    return outcome;
}

}  // namespace vantrel

#include "ServiceExchange.h"

#include "HttpClient.h"
#include "ReplyParsers.h"

namespace vantrel {

std::string BuildArgumentFragment(std::string_view function_name, const ArgumentSet& arguments) {
    std::string fragment;
    for (const auto& [name, value] : arguments) {
        fragment.append("<").append(name).append(">").append(value).append("</").append(name).append(">");
    }
    if (function_name == "Complete") {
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

namespace {

// The one table of what a failure is called in the log. A station reads these labels, so a kind's label
// never changes; the compiler sees to it that no kind is left without one.
std::string_view Label(http::FailureKind kind) {
    using enum http::FailureKind;
    switch (kind) {
        case kUrl: return "vantrel.URLError";
        case kHeader: return "vantrel.HeaderError";
        case kScheme: return "vantrel.SchemeError";
        case kProxy: return "vantrel.ProxyError";
        case kLookup: return "vantrel.LookupError";
        case kConnect: return "vantrel.ConnectError";
        case kConnectTimeout: return "vantrel.ConnectTimeout";
        case kTls: return "vantrel.TlsError";
        case kConnection: return "vantrel.ConnectionError";
        case kReply: return "vantrel.ReplyError";
        case kTimeLimit: return "vantrel.TimeLimitError";
        case kRedirect: return "vantrel.RedirectError";
        case kLocation: return "vantrel.LocationError";
        case kBody: return "vantrel.BodyError";
        case kGzip: return "vantrel.GzipError";
        case kBodyLimit: return "vantrel.BodyLimitError";
        case kMemory: return "vantrel.MemoryError";
        case kClient: return "vantrel.ClientError";
    }
    return "vantrel.ClientError";
}

// The detail of a failure and the record it is shown as.
Error CauseRecord(const http::Failure& failure) {
    Error cause{.label = std::string(Label(failure.kind)), .message = failure.detail, .fields = {}, .cause = nullptr};
    cause.fields.emplace_back("Msg", failure.detail);
    return cause;
}

}  // namespace

namespace {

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
    if (failure.redirects > 0)
        return Concat({"request sent and redirected; at the new location: ", ProgressText(failure.hop_progress)});
    return std::string(ProgressText(failure.progress));
}

Error ExchangeFailure(const http::Failure& failure) {
    Error cause = CauseRecord(failure);
    // Once the final reply's headers are in, the request is no longer to blame: the cause stands alone.
    if (failure.in_body) return cause;
    const std::string op = failure.kind == http::FailureKind::kUrl ? "parse" : "Post";
    Error error{.label = "vantrel.ExchangeError",
                .message = op + " " + Quote(failure.url) + ": " + cause.message,
                .fields = {{"Op", op}, {"URL", failure.url}},
                .cause = nullptr};
    error.cause = std::make_shared<const Error>(std::move(cause));
    return error;
}

std::expected<ResultSet, Error> OstrandWebService(std::string_view function_name, std::string_view argument_fragment,
                                                  const std::string& service_url, std::int64_t timeout_seconds,
                                                  const ExchangeContext& context, ExchangeNotes& notes) {
    std::string envelope = BuildEnvelope(function_name, argument_fragment);
    const auto failed = [&](http::Failure failure) {
        // The first request's URL is the service URL: shown as the server option masks it.
        if (failure.redirects == 0 && !context.shown_url.empty()) failure.url = context.shown_url;
        failure.detail = http::HidePassword(failure.detail, context.password);
        notes.cause = ProgressText(failure) + "; " + failure.detail;
        return std::unexpected(ExchangeFailure(failure));
    };

    http::ExchangeOptions options;
    options.deadline = http::DeadlineAfter(timeout_seconds, context.start);
    options.environment = context.environment;

    auto url = http::ParseUrl(service_url);
    // The text may hold a password; it is masked as well as an unparsable URL allows.
    if (!url) {
        http::Failure failure;
        failure.kind = http::FailureKind::kUrl;
        failure.detail = url.error();
        failure.url = http::MaskPassword(service_url);
        return failed(std::move(failure));
    }

    // In the order they travel; the client puts Host first and Content-Length after User-Agent.
    http::Request request{.method = "POST", .url = std::move(*url), .headers = {}, .body = std::move(envelope)};
    request.headers.push_back({"User-Agent", "VantrelClient-TE"});
    request.headers.push_back({"Content-Type", "text/xml; charset=utf-8"});
    request.headers.push_back({"Soapaction", std::string(kServiceNamespace) + "/" + std::string(function_name)});

    auto reply = http::Perform(std::move(request), options);
    if (!reply) return failed(reply.error());
    notes.reply = std::to_string(reply->status) + " " + Quote(reply->reason) + ", " +
                  std::to_string(reply->body.size()) + " bytes";
    if (reply->gzip) notes.reply += ", gzip " + std::to_string(reply->wire_size) + " bytes on the wire";

    auto results = function_name == "GetKeyInfoFromView" ? ParseInfoNameValues(reply->body, function_name)
                                                         : ParseWebServiceResult(reply->body, function_name);
    if (!results) {
        notes.cause = Concat({ProgressText(http::Progress::kReplyHeaders), "; ", results.error().message});
        return std::unexpected(std::move(results.error()));
    }
    if (results->empty()) (*results)["RESULT"] = "NG, " + std::string(function_name) + ": Empty Response.";
    return results;
}

}  // namespace vantrel

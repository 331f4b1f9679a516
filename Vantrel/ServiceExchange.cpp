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

std::expected<ResultSet, Error> OstrandWebService(std::string_view function_name, std::string_view argument_fragment,
                                                  const std::string& service_url, std::int64_t timeout_seconds) {
    std::string envelope = BuildEnvelope(function_name, argument_fragment);

    http::ExchangeOptions options;
    options.deadline = http::DeadlineAfter(timeout_seconds, http::Clock::now());
    options.environment = http::ReadProxyEnvironment();

    auto url = http::ParseUrl(service_url);
    if (!url) {
        // The text may hold a password; it is masked as well as an unparsable URL allows.
        return std::unexpected(
            http::ExchangeError("parse", http::MaskPassword(service_url), http::CauseError("URLError", url.error())));
    }

    // In the order they travel; the client puts Host first and Content-Length after User-Agent.
    http::Request request{.method = "POST", .url = std::move(*url), .headers = {}, .body = std::move(envelope)};
    request.headers.push_back({"User-Agent", "VantrelClient-TE"});
    request.headers.push_back({"Content-Type", "text/xml; charset=utf-8"});
    request.headers.push_back({"Soapaction", std::string(kServiceNamespace) + "/" + std::string(function_name)});

    auto reply = http::Perform(std::move(request), options);
    if (!reply) return std::unexpected(std::move(reply.error()));

    auto results = function_name == "GetKeyInfoFromView" ? ParseInfoNameValues(reply->body, function_name)
                                                         : ParseWebServiceResult(reply->body, function_name);
    if (!results) return std::unexpected(std::move(results.error()));
    if (results->empty()) (*results)["RESULT"] = "NG, " + std::string(function_name) + ": Empty Response.";
    return results;
}

}  // namespace vantrel

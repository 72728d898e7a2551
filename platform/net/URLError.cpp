// Errors of the URL-loading system.
#include "platform/net/URLError.hpp"

#include <memory>

namespace brisko::platform {

// Each listed code has a fixed sentence; any code not listed here falls to the default sentence.
std::string_view urlErrorSentence(URLErrorCode code) {
    switch (code) {
    case URLErrorCode::cancelled:
        return "cancelled";
    case URLErrorCode::badURL:
        return "bad URL";
    case URLErrorCode::timedOut:
        return "The request timed out.";
    case URLErrorCode::unsupportedURL:
        return "unsupported URL";
    case URLErrorCode::cannotFindHost:
        return "A server with the specified hostname could not be found.";
    case URLErrorCode::cannotConnectToHost:
        return "Could not connect to the server.";
    case URLErrorCode::networkConnectionLost:
        return "The network connection was lost.";
    case URLErrorCode::dnsLookupFailed:
        return "The DNS lookup failed.";
    case URLErrorCode::httpTooManyRedirects:
        return "too many HTTP redirects";
    case URLErrorCode::notConnectedToInternet:
        return "The Internet connection appears to be offline.";
    case URLErrorCode::redirectToNonExistentLocation:
        return "redirect to non-existent location";
    case URLErrorCode::badServerResponse:
        return "bad server response";
    case URLErrorCode::cannotDecodeContentData:
        return "cannot decode content data";
    case URLErrorCode::cannotParseResponse:
        return "cannot parse response";
    case URLErrorCode::fileDoesNotExist:
        return "The requested file does not exist.";
    case URLErrorCode::noPermissionsToReadFile:
        return "The file could not be read.";
    case URLErrorCode::secureConnectionFailed:
        return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case URLErrorCode::serverCertificateUntrusted:
        return "The certificate for this server is invalid. You might be connecting to a server that is "
               "pretending to be the server, which could put your confidential information at risk.";
    case URLErrorCode::clientCertificateRequired:
        return "The server requires a client certificate.";
    case URLErrorCode::cannotCreateFile:
        return "The file could not be created.";
    case URLErrorCode::cannotWriteToFile:
        return "The file could not be written.";
    case URLErrorCode::resourceUnavailable:
        return "resource unavailable";
    case URLErrorCode::requestBodyStreamExhausted:
        return "request body stream exhausted";
    case URLErrorCode::dataLengthExceedsMaximum:
        return "resource exceeds maximum size";
    case URLErrorCode::clientCertificateRejected:
        return "The server did not accept the certificate.";
    default:
        return "An unknown error occurred.";
    }
}

// The description is the code's sentence with the detail in parentheses when there is one:
// timedOut with detail "no data for 60 s" gives "The request timed out. (no data for 60 s)". An
// empty detail adds nothing.
Error makeURLError(URLErrorCode code, const std::optional<URL>& failingURL, std::string_view detail) {
    Dictionary info;
    std::string description(urlErrorSentence(code));
    if (!detail.empty()) {
        description += " (";
        description += detail;
        description += ")";
    }
    // The localized description is set for every error, whatever the code and whether or not a URL
    // is given.
    info.emplace(std::string(kLocalizedDescriptionKey), Value(std::move(description)));
    // Without a failing URL the error carries only the description.
    if (failingURL) {
        // Errors are logged and passed around: the URL they carry has no password.
        const URL shown = failingURL->withoutPassword();
        // The URL is stored twice, as an object and as its text, both from the same password-free
        // copy, so either key shows the same URL.
        info.emplace(std::string(kURLErrorFailingURLErrorKey), Value::object(std::make_shared<const URL>(shown)));
        info.emplace(std::string(kURLErrorFailingURLStringErrorKey), Value(shown.absoluteString()));
    }
    // The enum's value is the error code itself, which is how isURLError matches it back.
    return Error(std::string(kURLErrorDomain), static_cast<int>(code), std::move(info));
}

bool isURLError(const std::optional<Error>& e, URLErrorCode code) {
    // False when there is no error; the domain is checked as well as the code, since an error of
    // another domain may carry the same number.
    return e && e->domain() == kURLErrorDomain && e->code() == static_cast<int>(code);
}

}  // namespace brisko::platform

// The response head of a hop: status line and fields as libcurl hands them over, the response made of
// them, and the delegate's decision on it.
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/net/URLSessionCore.hpp"
#include "platform/net/WWWAuthenticate.hpp"

namespace brisko::platform::detail {

namespace {

// Room made for a response head's fields at once (most heads have fewer).
constexpr std::size_t kExpectedHeaderFields = 12;

// "bytes 100-999/1000": the first byte and the total (-1 when "*").
std::optional<std::pair<std::int64_t, std::int64_t>> parseContentRange(std::string_view v) {
    // Example: "bytes 100-999/1000" is trimmed, loses its "bytes " prefix to become
    // "100-999/1000", and has the dash at 3 and the slash at 7. That gives first 100 and total
    // 1000. The last byte, 999, is neither read nor checked, and a total of "*" leaves total at
    // -1.
    v = trimHTTPWhitespace(v);
    if (v.substr(0, 6) != "bytes ") return std::nullopt;
    v.remove_prefix(6);
    auto dash = v.find('-');
    auto slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    std::int64_t first = 0, total = -1;
    auto f = v.substr(0, dash);
    // An empty first part fails from_chars, so the whole header is rejected.
    if (std::from_chars(f.data(), f.data() + f.size(), first).ec != std::errc()) return std::nullopt;
    auto t = v.substr(slash + 1);
    if (t != "*" && std::from_chars(t.data(), t.data() + t.size(), total).ec != std::errc()) return std::nullopt;
    return std::make_pair(first, total);
}

}  // namespace

// libcurl hands over each line of each head (1xx, final, and trailers), on the network thread.
std::size_t TaskCore::headerCallback(char* buffer, std::size_t size, std::size_t count, void* userp) {
    // The cast relies on userp being the TaskCore that owns this transfer.
    auto* self = static_cast<TaskCore*>(userp);
    const std::size_t n = size * count;
    self->touch();
    self->onHeaderLine(std::string_view(buffer, n));
    // Returning a count other than n makes libcurl abort the transfer. An error recorded by
    // onHeaderLine therefore stops it at this line.
    return self->abortError_ ? 0 : n;
}

void TaskCore::onHeaderLine(std::string_view raw) {
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        // A status line starts a response head (a 1xx one or the final one).
        headers_.clear();
        headers_.reserve(kExpectedHeaderFields);
        ignoringBody_ = false;
        inHead_ = true;
        auto sp = line.find(' ');
        // Without a space, sp is npos and the whole line becomes the version.
        httpVersion_ = std::string(line.substr(0, sp));
        int code = 0;
        if (sp != std::string_view::npos) {
            auto rest = line.substr(sp + 1);
            auto end = rest.find(' ');
            auto digits = rest.substr(0, end);
            // "HTTP/1.1 200 OK" gives rest "200 OK" and digits "200", so code is 200. "HTTP/2 200"
            // has no second space, so digits is "200" too. A failed parse leaves code 0, which the
            // range check rejects.
            if (std::from_chars(digits.data(), digits.data() + digits.size(), code).ec != std::errc()) code = 0;
        }
        if (code < 100 || code > 999) {
            abortError_ = makeURLError(URLErrorCode::cannotParseResponse, current_.url(), "bad status line");
            return;
        }
        statusCode_ = code;
        return;
    }
    // Once a head has ended, lines before the next status line are trailers and are dropped.
    if (!inHead_) return;  // trailers
    if (line.empty()) {
        inHead_ = false;
        // An interim head ends without a response, and the next status line starts the real one.
        if (statusCode_ >= 100 && statusCode_ < 200) return;  // interim response
        // Lengths that disagree leave the body's end unknown: the message cannot be trusted.
        if (auto length = headers_.get("Content-Length"); length && !parseContentLength(*length)) {
            abortError_ = makeURLError(URLErrorCode::cannotParseResponse, current_.url(),
                                       "the response's Content-Length is not one length");
            return;
        }
        // The check runs only while digestNegotiating_ is set, and a Digest offer clears it, so
        // this is skipped at most once per negotiation. The 401's body is ignored and no response
        // is built from it. Without a Digest offer, the 401 goes on to onHeadComplete like any
        // other head.
        if (statusCode_ == 401 && digestNegotiating_) {
            // libcurl's first Digest round trip learns the nonce and answers it itself.
            for (auto& offer : parseAuthenticate(headers_.get("WWW-Authenticate").value_or(""))) {
                if (offer.scheme != "digest") continue;
                digestNegotiating_ = false;
                ignoringBody_ = true;
                return;
            }
        }
        onHeadComplete();
        return;
    }
    // A folded line needs a previous field to extend; otherwise it falls through to the field
    // parsing below.
    if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
        // An obsolete folded line continues the previous field.
        headers_.continueLastField(line);
        return;
    }
    auto colon = line.find(':');
    // colon == 0 would give a field with an empty name.
    if (colon == std::string_view::npos || colon == 0) return;  // not a field: ignored, as browsers do
    headers_.add(trimHTTPWhitespace(line.substr(0, colon)), trimHTTPWhitespace(line.substr(colon + 1)));
}

void TaskCore::onHeadComplete() {
    // Every upload progress event comes before the response.
    if (sendsBody_) {
        // Upload progress is read from libcurl and reported before the response is built, so its
        // events come first.
        curl_off_t sent = 0;
        if (curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK)
            reportUploadProgress(bodyBytesSent(sent));
    }
    // The head's fields move into the response; the next head (a redirect's) starts from none.
    auto response = std::make_shared<const HTTPURLResponse>(*current_.url(), statusCode_, std::move(httpVersion_),
                                                            std::move(headers_));
    // Both members are cleared after the move so the next head starts from a known empty state.
    httpVersion_.clear();
    headers_.clear();
    response_ = response;
    // A decoder is chosen for each final or redirect head. An absent Content-Encoding is passed as
    // an empty string.
    decoder_ = ContentDecoder::forContentEncoding(response->valueForHTTPHeaderField("Content-Encoding").value_or(""));
    const auto& config = core_->configuration;
    // Cookies are stored only when storage exists, the session sets cookies, and the request
    // allows it.
    if (config.httpCookieStorage && config.httpShouldSetCookies && current_.httpShouldHandleCookies()) {
        config.httpCookieStorage->storeCookiesFromResponse(*response, current_);
    }
    const bool redirectStatus =
        statusCode_ == 301 || statusCode_ == 302 || statusCode_ == 303 || statusCode_ == 307 || statusCode_ == 308;
    // A redirect status without Location is not a hop; it is treated as a final response.
    if (redirectStatus && response->allHeaderFields().contains("Location")) {
        redirectHop_ = true;
        // Returning here keeps a redirect's response from being published to the task or shown to
        // the delegate.
        return;
    }
    if (isAuthChallenge()) return;
    onFinalHead();
}

void TaskCore::onFinalHead() {
    {
        // The task's response is written under its mutex because other threads read it.
        std::lock_guard lock(task_->mutex_);
        task_->response_ = response_;
    }
    task_->bytesExpectedToReceive_ = response_->expectedContentLength();
    // An unknown length does not pass the > 0 test, so nothing is reserved for it.
    if (hasCompletionHandler && kind != URLSessionTask::Kind::download && response_->expectedContentLength() > 0) {
        // The whole body is collected: room for the announced length (within the limit) at once.
        const auto& limit = core_->configuration.maximumDecodedBodyLength;
        // An announced length of 10,000,000 with a limit of 1,000,000 reserves 1,000,000.
        collected_.reserve(static_cast<std::size_t>(limit ? std::min(response_->expectedContentLength(), *limit)
                                                          : response_->expectedContentLength()));
    }
    auto session = session_;
    auto d = delegate_;
    if (kind == URLSessionTask::Kind::download) {
        etag_ = response_->valueForHTTPHeaderField("ETag");
        lastModified_ = response_->valueForHTTPHeaderField("Last-Modified");
        expectedTotal_ = response_->expectedContentLength();
        if (resumeData) {
            std::int64_t offset = 0;
            // A resume counts only if the server answers 206 and its range starts exactly at
            // resumeOffset_. With resumeOffset_ 100 and "bytes 100-999/1000", offset becomes 100
            // and expectedTotal_ becomes 1000. A 200, or a range that starts elsewhere, leaves
            // offset at 0.
            if (statusCode_ == 206 && resumeOffset_ > 0) {
                auto range = parseContentRange(response_->valueForHTTPHeaderField("Content-Range").value_or(""));
                if (range && range->first == resumeOffset_) {
                    offset = resumeOffset_;
                    expectedTotal_ = range->second;
                }
            }
            if (offset == 0) {
                // The server sends everything again: start the file over.
                resumeOffset_ = 0;
                if (!openDownloadFile(false)) {
                    abortError_ = makeURLError(URLErrorCode::cannotWriteToFile, current_.url(), std::strerror(errno));
                    return;
                }
            }
            // didResumeAtOffset goes only to delegate-driven tasks, not to tasks with a completion
            // handler.
            if (d && !hasCompletionHandler) {
                auto t = std::static_pointer_cast<URLSessionDownloadTask>(task_);
                emit([d, session, t, offset, total = expectedTotal_] {
                    d->didResumeAtOffset(session, t, offset, total);
                });
            }
        }
        // Download tasks never wait for a response decision.
        return;
    }
    if (d && !hasCompletionHandler && responseDecisionWanted_) {
        // While the decision is pending, onResponseDecision accepts an answer.
        responseDecision_ = Decision::pending;
        auto t = std::static_pointer_cast<URLSessionDataTask>(task_);
        // self keeps this TaskCore alive until the delegate answers, however late.
        auto self = shared_from_this();
        emit([d, session, t, response = response_, self] {
            auto answered = std::make_shared<std::atomic<bool>>(false);
            d->didReceiveResponse(session, t, response, [self, answered](URLSessionResponseDisposition disposition) {
                // Only the first call of the handler counts. Its answer is posted so that
                // onResponseDecision runs on the network thread.
                if (answered->exchange(true)) return;
                postToNetwork([self, disposition] { self->onResponseDecision(disposition); });
            });
        });
    }
}

void TaskCore::onResponseDecision(URLSessionResponseDisposition disposition) {
    // Answers that come after completion, or when no decision is pending, are ignored.
    if (completed_ || responseDecision_ != Decision::pending) return;
    responseDecision_ = Decision::done;
    switch (disposition) {
    case URLSessionResponseDisposition::cancel:
        stopTransfer();
        complete(makeURLError(URLErrorCode::cancelled, current_.url()));
        return;
    case URLSessionResponseDisposition::becomeDownload: {
        auto dataTask = std::static_pointer_cast<URLSessionDataTask>(task_);
        // The new download task shares this TaskCore, so the transfer goes on without restarting.
        auto download = std::make_shared<URLSessionDownloadTask>(URLSessionTask::Kind::download,
                                                                 core_->nextTaskIdentifier(), core_);
        download->core_ = shared_from_this();
        {
            // task_ is still the data task here, so its mutex guards the fields copied from it.
            std::lock_guard lock(task_->mutex_);
            download->originalRequest_ = task_->originalRequest_;
            download->currentRequest_ = current_;
            download->response_ = response_;
            download->state_ = URLSessionTaskState::running;
        }
        core_->registerTask(download);
        // From here on this core acts as a download, even if opening the file fails below.
        kind = URLSessionTask::Kind::download;
        if (!openDownloadFile(false)) {
            stopTransfer();
            complete(makeURLError(URLErrorCode::cannotCreateFile, current_.url(), std::strerror(errno)));
            return;
        }
        {
            // The data task ends here without events of its own; the download task goes on.
            std::lock_guard lock(dataTask->mutex_);
            dataTask->state_ = URLSessionTaskState::completed;
        }
        core_->unregisterTask(dataTask.get());
        // Once task_ is swapped, later events and state belong to the download task.
        task_ = download;
        auto d = delegate_;
        auto session = session_;
        emit([d, session, dataTask, download] { d->didBecomeDownloadTask(session, dataTask, download); });
        break;
    }
    case URLSessionResponseDisposition::allow:
    // Both dispositions simply continue the transfer.
    case URLSessionResponseDisposition::becomeStream:
        break;
    }
    continueAfterDecision();
}

void TaskCore::continueAfterDecision() {
    // Body bytes that arrived while the decision was pending are delivered first, in arrival
    // order.
    if (!heldBody_.empty()) {
        Data body = std::move(heldBody_);
        heldBody_.clear();
        if (!deliverBody(reinterpret_cast<const char*>(body.data()), body.size())) {
            stopTransfer();
            complete(*abortError_);
            return;
        }
    }
    // A transfer that ended during the decision is finished only after its held body has been
    // delivered.
    if (doneWhileDeciding_) {
        auto rc = *doneWhileDeciding_;
        doneWhileDeciding_.reset();
        onTransferDone(rc);
        return;
    }
    if (pausedForDecision_) {
        pausedForDecision_ = false;
        applyPause();  // libcurl hands over the chunk it kept
    }
}

}  // namespace brisko::platform::detail

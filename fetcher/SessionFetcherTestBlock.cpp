// Simulated fetches: a test block supplies the response and the fetcher replays its callbacks from it.
#include "fetcher/SessionFetcher.hpp"
#include "fetcher/internal/FetcherEnvironment.hpp"

namespace brisko::fetcher {

using platform::Data;
using platform::Error;

namespace {
// The lock guards only the process-wide test block. It is a function-local static, so it exists
// before its first use whatever order the statics are initialised in.
std::mutex& globalTestBlockMutex() {
    static std::mutex m;
    return m;
}

// Bytes taken per read call. A body is copied through a buffer of this size until a read returns
// zero.
constexpr std::size_t kInputStreamReadLength = 512;

// The whole of a stream; nothing (and the stream's error) when a read fails.
std::optional<Data> dataFromInputStream(platform::InputStream& stream, std::optional<Error>& error) {
    Data out;
    std::uint8_t buffer[kInputStreamReadLength];
    // The stream is opened here and closed on both the end path and the failure path, so the
    // caller hands over an unopened stream and gets it back closed.
    stream.open();
    while (true) {
        const std::int64_t n = stream.read(buffer, sizeof buffer);
        // A count of zero ends the stream. A negative count is a failure and is handled below.
        if (n == 0) break;
        if (n < 0) {
            // When the stream holds no error of its own, a POSIX EIO error is reported instead.
            error = stream.streamError() ? *stream.streamError() : Error::posix(EIO);
            stream.close();
            return std::nullopt;
        }
        // Only the n bytes actually read are appended. For example, 1300 bytes arrive as 512, 512
        // and 276.
        out.insert(out.end(), buffer, buffer + n);
    }
    stream.close();
    return out;
}
}  // namespace

// The one block shared by every fetcher. It is read and replaced only through
// currentGlobalTestBlock and setGlobalTestBlock, which hold the mutex; this accessor takes no lock
// itself.
SessionFetcher::TestBlock& globalTestBlockStorage() {
    static SessionFetcher::TestBlock block;
    return block;
}

// Returns a copy made under the lock, so the caller can run the block without holding the mutex.
SessionFetcher::TestBlock currentGlobalTestBlock() {
    std::lock_guard lock(globalTestBlockMutex());
    return globalTestBlockStorage();
}

// Fetchers that already copied the old block keep it; only later copies see the new one.
void SessionFetcher::setGlobalTestBlock(TestBlock block) {
    std::lock_guard lock(globalTestBlockMutex());
    globalTestBlockStorage() = std::move(block);
}

void SessionFetcher::simulateFetchForTestBlock() {
    // The block is read once. With none set, nothing is simulated and the method returns.
    TestBlock block = testBlock();
    // The reply below captures this shared pointer, so the fetcher lives until the block has
    // answered and the replay has run.
    auto self = shared_from_this();
    if (!block) return;
    // Whatever thread the block replies on, every path that simulates the fetch posts the replay
    // to the main queue.
    block(self, [self](ResponsePtr response, std::optional<Data> data, std::optional<Error> error) {
        if (!response && !data && !error) {
            // All absent: the fetch goes to the network after all.
            std::shared_ptr<platform::URLSessionTask> task;
            {
                // The test block is cleared and the flag dropped under the fetcher's lock before
                // the real task is resumed, so the fetch is no longer treated as simulated.
                std::lock_guard lock(self->mutex_);
                self->testBlock_ = nullptr;
                self->isUsingTestBlock_ = false;
                task = self->sessionTask_;
            }
            // The task is resumed after the lock is released; with no session task, nothing runs.
            if (task) task->resume();
            return;
        }
        // A body stream provider takes precedence over a body file and over body data.
        if (auto provider = self->bodyStreamProvider()) {
            // The body is what the provider's stream holds, read away from the callback queue.
            provider([self, response, data, error](const std::shared_ptr<platform::InputStream>& stream) {
                // The stream is read on the global queue, and only the result goes back to the
                // main queue.
                self->invokeOnCallbackQueue(internal::globalQueue(), false, [self, stream, response, data, error] {
                    std::optional<Error> streamError;
                    std::optional<Data> body;
                    if (stream) body = dataFromInputStream(*stream, streamError);
                    platform::DispatchQueue::main()->async(
                        [self, body, response, data, error = error ? error : streamError] {
                            self->simulateDataCallbacksForTestBlock(body, response, data, error);
                        });
                });
            });
            return;
        }
        std::optional<Data> body;
        {
            std::lock_guard lock(self->mutex_);
            // A body file is read under the fetcher lock and replaces bodyData_. With a range,
            // only the bytes from offset to offset plus length are read.
            if (self->bodyFileURL_) {
                auto path = self->bodyFileURL_->path();
                auto range = self->bodyFileRange_;
                if (auto contents = range ? internal::readFileRange(path, range->offset, range->length)
                                          : internal::readFile(path)) {
                    self->bodyData_ = std::move(contents);
                } else {
                    // A failed read replaces the block's error with an ENOENT file error for the
                    // path, and bodyData_ keeps its earlier value.
                    error = internal::fileError(ENOENT, path);
                }
            }
            // The body's size drives the upload progress reports in the replay.
            body = self->bodyData_;
        }
        platform::DispatchQueue::main()->async([self, body, response, data, error] {
            self->simulateDataCallbacksForTestBlock(body, response, data, error);
        });
    });
}

// Callbacks are replayed in a fixed order: redirect, challenge, response, send progress, then
// either the download file or the data pieces and the cache block, and last the finish on the
// session delegate queue.
void SessionFetcher::simulateDataCallbacksForTestBlock(std::optional<Data> bodyData, ResponsePtr response,
                                                       std::optional<Data> responseData, std::optional<Error> error) {
    auto self = shared_from_this();
    WillRedirectBlock willRedirect;
    ChallengeBlock challengeBlock;
    DidReceiveResponseBlock didReceiveResponse;
    SendProgressBlock sendProgress;
    DownloadProgressBlock downloadProgress;
    AccumulateDataBlock accumulate;
    ReceivedProgressBlock receivedProgress;
    WillCacheURLResponseBlock willCache;
    std::optional<platform::URL> destination;
    std::optional<URLRequest> request;
    {
        // The blocks and settings are copied under the lock, so they can be called after it is
        // released.
        std::lock_guard lock(mutex_);
        willRedirect = willRedirectBlock_;
        challengeBlock = challengeBlock_;
        didReceiveResponse = didReceiveResponseBlock_;
        sendProgress = sendProgressBlock_;
        downloadProgress = downloadProgressBlock_;
        accumulate = accumulateDataBlock_;
        receivedProgress = receivedProgressBlock_;
        willCache = willCacheURLResponseBlock_;
        destination = destinationFileURL_;
        request = request_;
    }
    // The redirect, challenge and response blocks run whatever happens, with answers that change nothing.
    if (willRedirect) {
        // The completion handed to the block does nothing, so whatever request the block answers
        // with is dropped.
        invokeOnCallbackQueueAfterUserStopped(true, [willRedirect, response, request] {
            willRedirect(response, request.value_or(URLRequest()), [](std::optional<URLRequest>) {});
        });
    }
    if (challengeBlock) {
        platform::URLAuthenticationChallenge challenge;
        // The protection space is filled only when the request has a URL; otherwise its fields
        // keep their defaults.
        if (request && request->url()) {
            challenge.protectionSpace.host = request->url()->host().value_or("");
            // A URL with no effective port gives port 0.
            challenge.protectionSpace.port = request->url()->effectivePort().value_or(0);
            challenge.protectionSpace.protocol = request->url()->scheme();
        }
        challenge.protectionSpace.authenticationMethod = std::string(platform::kURLAuthenticationMethodHTTPBasic);
        invokeOnCallbackQueueAfterUserStopped(true, [challengeBlock, self, challenge] {
            challengeBlock(self, challenge,
                           [](platform::URLSessionAuthChallengeDisposition, std::optional<platform::URLCredential>) {});
        });
    }
    // The response block runs only when the test block gave a response.
    if (didReceiveResponse && response) {
        invokeOnCallbackQueueAfterUserStopped(true, [didReceiveResponse, response] {
            didReceiveResponse(response, [](platform::URLSessionResponseDisposition) {});
        });
    }
    // Upload progress.
    if (sendProgress && bodyData) {
        // Upload progress is reported in about three steps over the body's length.
        simulateByteTransferReport(static_cast<std::int64_t>(bodyData->size()), sendProgress);
    }
    if (destination) {
        // A download goes to its destination file.
        if (downloadProgress && responseData) {
            simulateByteTransferReport(static_cast<std::int64_t>(responseData->size()), downloadProgress);
        }
        // The destination is written even when there is no response data, which leaves an empty
        // file. A write error replaces any error the block gave.
        if (auto writeError = internal::writeDataAtomically(responseData.value_or(Data{}), destination->path())) {
            error = writeError;
        }
    } else {
        // Body data, in pieces when someone watches.
        if (responseData && (accumulate || receivedProgress)) {
            simulateByteTransfer(*responseData, [accumulate, receivedProgress](Data piece, std::int64_t length,
                                                                               std::int64_t total, std::int64_t) {
                if (accumulate) accumulate(std::move(piece));
                if (receivedProgress) receivedProgress(length, total);
            });
        }
        // Without an accumulate block, the whole data becomes the downloaded data. With one, the
        // caller got the pieces and downloadedData_ is left as it was.
        if (!accumulate && responseData) {
            std::lock_guard lock(mutex_);
            downloadedData_ = *responseData;
            downloadedLength_ = static_cast<std::int64_t>(responseData->size());
        }
        if (willCache) {
            // The cached entry pairs the response with the data, or with empty data when there is
            // none.
            platform::CachedURLResponse cached{response, responseData.value_or(Data{})};
            invokeOnCallbackQueueAfterUserStopped(
                true, [willCache, cached] { willCache(cached, [](std::optional<platform::CachedURLResponse>) {}); });
        }
    }
    // The response, then the same ending as a real fetch.
    setResponse(response);
    // The finish runs on the session delegate queue, as a real fetch's completion would.
    auto delegateQueue = sessionDelegateQueue();
    delegateQueue->async([self, error] {
        // Only error codes outside 200 through 399 are treated as failures and go through the
        // retry decision. For example, 404 asks shouldRetryNowForStatus, while an error coded 301
        // finishes with no error at all.
        if (error && (error->code() < 200 || error->code() > 399)) {
            self->shouldRetryNowForStatus(
                static_cast<int>(error->code()), error, false,
                [self, error](bool shouldRetry) { self->finishWithError(error, shouldRetry); });
        } else {
            self->finishWithError(std::nullopt, false);
        }
    });
}

// The length is reported in pieces of length / 3 + 1 bytes. For example, 10 bytes give reports of
// 4, 4 and 2, with running totals 4, 8 and 10.
void SessionFetcher::simulateByteTransferReport(std::int64_t length,
                                                std::function<void(std::int64_t, std::int64_t, std::int64_t)> block) {
    // A zero or negative length, or no block, reports nothing.
    if (length <= 0 || !block) return;
    std::int64_t chunk = length / 3 + 1;
    std::int64_t sent = 0;
    while (sent < length) {
        std::int64_t piece = std::min(chunk, length - sent);
        sent += piece;
        // Each report is queued as a separate callback, carrying the piece, the running total and
        // the full length.
        invokeOnCallbackQueueUnlessStopped([block, piece, sent, length] { block(piece, sent, length); });
    }
}

// The data is cut into about testBlockAccumulateDataChunkCount pieces, and each piece is handed to
// the block with its size, the running total and the full length.
void SessionFetcher::simulateByteTransfer(const Data& data,
                                          std::function<void(Data, std::int64_t, std::int64_t, std::int64_t)> block) {
    if (data.empty() || !block) return;
    // A count of zero is raised to 1, which keeps the division below from dividing by zero.
    std::size_t count = std::max<std::size_t>(testBlockAccumulateDataChunkCount(), 1);
    auto length = static_cast<std::int64_t>(data.size());
    // The + 1 can give fewer pieces than the count. For example, 9 bytes with a count of 3 make
    // pieces of 4, 4 and 1; 10 bytes with a count of 4 make 3, 3, 3 and 1.
    std::int64_t chunk = length / static_cast<std::int64_t>(count) + 1;
    std::int64_t sent = 0;
    while (sent < length) {
        std::int64_t piece = std::min(chunk, length - sent);
        // Each piece is copied, so every queued callback owns its own bytes.
        Data bytes(data.begin() + sent, data.begin() + sent + piece);
        sent += piece;
        invokeOnCallbackQueueUnlessStopped(
            [block, bytes = std::move(bytes), piece, sent, length] { block(bytes, piece, sent, length); });
    }
}

}  // namespace brisko::fetcher

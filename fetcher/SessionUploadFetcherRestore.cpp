// Restoring resumable uploads whose chunk fetchers ran in background sessions, and the registry of them.
#include <limits>

#include "fetcher/SessionUploadFetcher.hpp"

namespace brisko::fetcher {

using platform::Dictionary;
using platform::Value;

namespace {
// Keys of the metadata that uploadSessionIdentifierMetadata writes and
// uploadFetcherForSessionIdentifierMetadata reads. kUploadChunkKey set to true marks a background
// fetcher as an upload's chunk.
constexpr std::string_view kUploadChunkKey = "_upChunk";
constexpr std::string_view kUploadFileURLKey = "_upFileURL";
constexpr std::string_view kUploadFileLengthKey = "_upFileLen";
constexpr std::string_view kUploadLocationURLKey = "_upLocURL";
constexpr std::string_view kUploadMIMETypeKey = "_uploadMIME";
constexpr std::string_view kUploadChunkSizeKey = "_upChSize";
constexpr std::string_view kUploadCurrentOffsetKey = "_upOffset";
constexpr std::string_view kUploadAllowsCellularAccessKey = "_upAllowsCellularAccess";

// Fetchers are held weakly, so being registered never keeps one alive; expired entries are dropped
// on each removal and each scan.
struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<SessionUploadFetcher>> fetchers;
};
// A function-local static is built on first use, and that first build is thread-safe.
Registry& registry() {
    static Registry r;
    return r;
}

const Value* member(const Dictionary& d, std::string_view key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

// An absent key gives nullopt, so each caller chooses its own default with value_or.
std::optional<std::int64_t> integerMember(const Dictionary& d, std::string_view key) {
    const auto* v = member(d, key);
    if (!v) return std::nullopt;
    return v->truncatedInteger();
}

// Accepts a boolean, or an integer where any nonzero value is true. Any other kind of value gives
// nullopt, so the caller's default applies, as true does for cellular access.
std::optional<bool> boolMember(const Dictionary& d, std::string_view key) {
    const auto* v = member(d, key);
    if (!v) return std::nullopt;
    if (auto b = v->boolean()) return b;
    if (auto i = v->integer()) return *i != 0;
    return std::nullopt;
}

std::optional<std::string> textMember(const Dictionary& d, std::string_view key) {
    const auto* v = member(d, key);
    if (!v || !v->string()) return std::nullopt;
    return *v->string();
}
}  // namespace

bool SessionUploadFetcher::useBackgroundSession() const {
    std::lock_guard lock(uploadMutex_);
    return useBackgroundSessionOnChunkFetchers_;
}

// uploadSelf is called before the lock is taken; it throws unless a shared_ptr owns this fetcher.
void SessionUploadFetcher::setUseBackgroundSession(bool value) {
    auto self = uploadSelf();
    // Lock order: the fetcher's own lock, then the registry's (the reconnect scan takes no fetcher lock
    // while it holds the registry's).
    std::lock_guard lock(uploadMutex_);
    // Returning on an unchanged value keeps a fetcher from being pushed into the registry twice.
    if (useBackgroundSessionOnChunkFetchers_ == value) return;
    useBackgroundSessionOnChunkFetchers_ = value;
    auto& r = registry();
    std::lock_guard registryLock(r.mutex);
    if (value) {
        r.fetchers.push_back(self);
    } else {
        // Entries are compared by owner, without locking them: no other fetcher is kept alive (and
        // possibly destroyed) under the registry's lock.
        std::erase_if(r.fetchers, [&self](const auto& weak) {
            // A weak and a shared pointer with the same owner are each not owner_before the other,
            // so this removes this fetcher's entry together with any expired ones.
            return weak.expired() || (!weak.owner_before(self) && !self.owner_before(weak));
        });
    }
}

Dictionary SessionUploadFetcher::uploadSessionIdentifierMetadata() {
    // Read before uploadMutex_ is taken, so the base fetcher's accessor runs without the upload's
    // lock held.
    auto startRequest = request();
    std::lock_guard lock(uploadMutex_);
    Dictionary metadata;
    metadata[std::string(kUploadChunkKey)] = true;
    if (uploadFileURL_) metadata[std::string(kUploadFileURLKey)] = uploadFileURL_->absoluteString();
    // The Unsynchronized form is used because uploadMutex_ is already held here.
    metadata[std::string(kUploadFileLengthKey)] = fullUploadLengthUnsynchronized();
    if (uploadLocationURL_) metadata[std::string(kUploadLocationURLKey)] = uploadLocationURL_->absoluteString();
    if (uploadMIMEType_) metadata[std::string(kUploadMIMETypeKey)] = *uploadMIMEType_;
    metadata[std::string(kUploadChunkSizeKey)] = chunkSize_;
    metadata[std::string(kUploadCurrentOffsetKey)] = currentOffset_;
    // The start request's own setting wins; allowsCellularAccess_ serves only when there is no
    // start request.
    metadata[std::string(kUploadAllowsCellularAccessKey)] =
        startRequest ? startRequest->allowsCellularAccess() : allowsCellularAccess_;
    return metadata;
}

std::shared_ptr<SessionUploadFetcher>
SessionUploadFetcher::uploadFetcherForSessionIdentifierMetadata(const Dictionary& metadata) {
    auto fileLength = integerMember(metadata, kUploadFileLengthKey);
    auto fileText = textMember(metadata, kUploadFileURLKey);
    // File length and file URL are both required; without either, the upload cannot be rebuilt.
    if (!fileLength || !fileText) return nullptr;
    auto fileURL = platform::URL::parse(*fileText);
    if (!fileURL) return nullptr;
    std::optional<platform::URL> location;
    if (auto text = textMember(metadata, kUploadLocationURLKey)) location = platform::URL::parse(*text);
    auto mimeType = textMember(metadata, kUploadMIMETypeKey);
    std::int64_t chunkSize = integerMember(metadata, kUploadChunkSizeKey).value_or(0);
    // A stored chunk size of 0 or less, or a missing one, becomes the largest int64_t, so one
    // request carries everything that is left.
    if (chunkSize <= 0) chunkSize = std::numeric_limits<std::int64_t>::max();
    std::int64_t offset = integerMember(metadata, kUploadCurrentOffsetKey).value_or(0);
    bool cellular = boolMember(metadata, kUploadAllowsCellularAccessKey).value_or(true);
    // The offset must lie within the file. With a length of 1000, offsets 0 through 1000 pass and
    // 1001 gives null; an offset equal to the length means every byte was sent.
    if (offset < 0 || *fileLength < offset) return nullptr;

    // No service is given, so the fetcher is built without one.
    auto fetcher = uploadFetcherWithLocation(location, mimeType, chunkSize, nullptr, cellular);
    {
        std::lock_guard lock(fetcher->uploadMutex_);
        fetcher->uploadFileLength_ = *fileLength;
        fetcher->uploadFileURL_ = fileURL;
        fetcher->currentOffset_ = offset;
    }
    // The whole metadata goes along as the session user info.
    fetcher->setSessionUserInfo(metadata);
    // Setting background use also enters the fetcher into the registry, so later scans find it.
    fetcher->setUseBackgroundSession(true);
    fetcher->setDelegateCallbackQueue(fetcher->callbackQueue());
    fetcher->setAllowedInsecureSchemes({"http"});
    return fetcher;
}

// Works in two passes. The first takes registered fetchers that still have a chunk fetcher with a
// session identifier. The second takes orphaned background fetchers whose metadata marks them as
// upload chunks and rebuilds each into a new upload.
std::vector<std::shared_ptr<SessionUploadFetcher>> SessionUploadFetcher::uploadFetchersForBackgroundSessions() {
    std::vector<std::shared_ptr<SessionUploadFetcher>> result;
    std::vector<std::string> attachedIdentifiers;
    // The registry's lock only guards the list: a fetcher's own lock is taken before the registry's when it
    // joins or leaves, so the fetchers are asked about their chunk fetchers after the registry's is let go.
    std::vector<std::shared_ptr<SessionUploadFetcher>> live;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        std::erase_if(r.fetchers, [](const auto& weak) { return weak.expired(); });
        live.reserve(r.fetchers.size());
        for (const auto& weak : r.fetchers) {
            if (auto fetcher = weak.lock()) live.push_back(std::move(fetcher));
        }
    }
    // A registered fetcher with no chunk fetcher, or with one that has no session identifier, is
    // left out of the result.
    for (auto& fetcher : live) {
        auto chunk = fetcher->chunkFetcher();
        auto identifier = chunk ? chunk->sessionIdentifier() : std::nullopt;
        if (identifier) {
            attachedIdentifiers.push_back(*identifier);
            result.push_back(std::move(fetcher));
        }
    }
    for (const auto& backgroundFetcher : SessionFetcher::fetchersForBackgroundSessions()) {
        auto identifier = backgroundFetcher->sessionIdentifier();
        // Chunk fetchers already attached to a live upload are skipped, so no chunk gets two
        // parents.
        if (identifier &&
            std::find(attachedIdentifiers.begin(), attachedIdentifiers.end(), *identifier) != attachedIdentifiers.end())
            continue;
        auto metadata = backgroundFetcher->sessionIdentifierMetadata();
        if (!metadata || !boolMember(*metadata, kUploadChunkKey).value_or(false)) continue;
        auto upload = uploadFetcherForSessionIdentifierMetadata(*metadata);
        if (!upload) {
            // A chunk whose metadata cannot rebuild an upload is stopped, not left running without
            // a parent.
            backgroundFetcher->stopFetching();
            continue;
        }
        result.push_back(upload);
        {
            std::lock_guard lock(upload->uploadMutex_);
            upload->chunkFetcher_ = backgroundFetcher;
            upload->fetcherInFlight_ = backgroundFetcher;
            // A background transfer does not outlive this process here: when the recreated chunk fetcher
            // reports that its session has no task, the upload asks the server where it stands instead.
            upload->shouldInitiateOffsetQuery_ = true;
        }
        upload->attachSendProgressBlockToChunkFetcher(backgroundFetcher);
        // Weak captures break the cycle formed by the upload holding chunkFetcher_ and the chunk
        // holding this handler; if either one is gone, the completion is dropped.
        std::weak_ptr<SessionUploadFetcher> weakUpload = upload;
        std::weak_ptr<SessionFetcher> weakChunk = backgroundFetcher;
        backgroundFetcher->setCompletionHandler(
            [weakUpload, weakChunk](std::optional<platform::Data> data, std::optional<platform::Error> error) {
                auto self = weakUpload.lock();
                auto chunk = weakChunk.lock();
                if (self && chunk) self->chunkFetcherFinished(chunk, std::move(data), std::move(error));
            });
    }
    return result;
}

std::shared_ptr<SessionUploadFetcher>
SessionUploadFetcher::uploadFetcherForSessionIdentifier(const std::string& identifier) {
    // Each call reruns the whole scan, which may rebuild and register orphaned uploads as a side
    // effect.
    for (const auto& fetcher : uploadFetchersForBackgroundSessions()) {
        auto chunk = fetcher->chunkFetcher();
        if (chunk && chunk->sessionIdentifier() == identifier) return fetcher;
    }
    return nullptr;
}

void SessionUploadFetcher::reconnectUploadFetchersForBackgroundSessionsOnAppLaunch() {
    // The scan's result is discarded here; its use is to rebuild and reattach the uploads.
    platform::DispatchQueue::main()->async([] { uploadFetchersForBackgroundSessions(); });
}

}  // namespace brisko::fetcher

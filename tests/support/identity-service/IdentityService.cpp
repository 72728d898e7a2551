// The local identity service: accounts, tokens, second factors, request recording and faults.
#include "tests/support/identity-service/IdentityService.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include <httplib.h>

#include "tests/support/PortSockets.hpp"

namespace brisko::testing {

using nlohmann::json;

namespace {

// The three prefixes turn a request path, after its leading host segment, into the endpoint name
// that faults, recordings and routing all key on; kTOTPPeriod is the length in seconds of one TOTP
// time step.
constexpr std::string_view kToolkitPrefix = "/identitytoolkit/v3/relyingparty/";
constexpr std::string_view kPlatformPrefix = "/v2/";
constexpr std::string_view kTokenPath = "/v1/token";
constexpr std::int64_t kTOTPPeriod = 30;

// Encodes bytes as unpadded base64url, 6 bits per character, with a final 2 or 4 leftover bits
// shifted left to fill one more character. Example: "M" (0x4D) gives 010011 → 'T', then the
// leftover 01 padded to 010000 → 'Q', so "TQ" with no '='.
std::string base64URL(std::string_view bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        // Only the low bits still waiting to be emitted matter; older bits may be pushed out of
        // the 32-bit buffer because every read masks with 63.
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            out += alphabet[(buffer >> (bits - 6)) & 63];
            bits -= 6;
        }
    }
    if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 63];
    return out;
}

// Reads both the URL-safe and the standard alphabet ('-' or '+' as 62, '_' or '/' as 63), stops at
// the first '=', and returns nullopt on any other character. Leftover bits shorter than a byte are
// dropped, so "TQ" decodes back to "M".
std::optional<std::string> base64URLDecode(std::string_view text) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-' || c == '+')
            v = 62;
        else if (c == '_' || c == '/')
            v = 63;
        else if (c == '=')
            break;
        else
            return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // Each character adds 6 bits, so at most 13 bits are ever waiting and one byte per step is
        // enough.
        if (bits >= 8) {
            out += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

// Unpadded base32 with the upper-case alphabet, 5 bits per character. The 20-byte secrets made
// here are 160 bits, exactly 32 characters, so the final partial character only appears for other
// lengths.
std::string base32(const unsigned char* bytes, std::size_t n) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        buffer = (buffer << 8) | bytes[i];
        bits += 8;
        while (bits >= 5) {
            out += alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
    return out;
}

// Case-insensitive and lenient: any character outside A–Z and 2–7, such as a space or '=' padding,
// is skipped rather than rejected, and leftover bits are dropped. totpCode turns a secret back
// into its HMAC key this way.
std::string base32Decode(std::string_view text) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= '2' && c <= '7')
            v = c - '2' + 26;
        else
            continue;
        buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            out += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

// The given number of random bytes as base64url text: 6 bytes give 8 characters, 12 give 16, 18
// give 24 and 24 give 32.
std::string randomToken(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    return base64URL(raw);
}

// Empty string when the key is absent or holds a non-string, so handlers treat a wrong type the
// same as a missing field.
std::string text(const json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// True only for a JSON boolean true; a string "true" or a number counts as false.
bool flag(const json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

// Form-decodes one query text ("a=1&b=2") into its pairs.
std::map<std::string, std::string> parseQuery(const std::string& query) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    // The loop runs while start <= size so the last piece is read; an empty query yields one empty
    // piece and no pairs. Pieces without '=', such as the empty one after a trailing '&', are
    // skipped, and a repeated key keeps its last value.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        auto piece = query.substr(start, end - start);
        auto eq = piece.find('=');
        if (eq != std::string::npos) {
            out[httplib::detail::decode_url(piece.substr(0, eq), true)] =
                httplib::detail::decode_url(piece.substr(eq + 1), true);
        }
        start = end + 1;
    }
    return out;
}

// The error envelope of every failed reply: {"error":{"code","message","errors":[{message, domain
// "global", reason "invalid"}]}}. Callers put a machine-readable code in message, sometimes
// followed by " : " and a human text.
json errorBody(int status, const std::string& message) {
    return {{"error",
             {{"code", status},
              {"message", message},
              {"errors", json::array({{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})}}}};
}

// An address as the service keeps it: lower-case, so "Ada@Example.COM" and "ada@example.com" are one.
std::string normalizedEmail(std::string email) {
    std::transform(email.begin(), email.end(), email.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return email;
}

// An address a request names, as the service keeps it.
std::string emailText(const json& body, const char* key) {
    return normalizedEmail(text(body, key));
}

// A loose shape check on the first '@' only: at least one character before it and one after, and
// no spaces anywhere. "a@b" passes; "@b", "a@" and "a b@c" fail.
bool validEmail(const std::string& email) {
    auto at = email.find('@');
    return at != std::string::npos && at > 0 && at + 1 < email.size() && email.find(' ') == std::string::npos;
}

}  // namespace

// Names compare case-insensitively, and the first recorded header with a matching name wins.
std::optional<std::string> IdentityService::Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(),
                                                  [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return v;
    }
    return std::nullopt;
}

// Parses without exceptions: a body that isn't JSON gives a null value, so tests can inspect any
// recorded request.
json IdentityService::Request::json() const {
    auto parsed = json::parse(body, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

IdentityService::IdentityService() : IdentityService(Options{}) {}

// Binding and starting the listener thread happen here, so the service takes requests as soon as
// construction returns.
IdentityService::IdentityService(Options options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
    // A pool of 64 workers lets many requests be answered at once, which matters when delay faults
    // sleep on a worker.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_timeout(2);
    server_->set_read_timeout(10);
    // Request bodies up to 1 << 20 = 1,048,576 bytes are accepted.
    server_->set_payload_max_length(1 << 20);
    // Every GET and POST path goes to handle, which picks the endpoint out of the path itself.
    auto any = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_->Get("/.*", any);
    server_->Post("/.*", any);
    // A positive configured port must bind exactly or becomes -1; otherwise the system picks a
    // free loopback port, and a failure there is non-positive too. Either failure throws below.
    port_ = options_.port > 0 ? (server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1)
                              : server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the identity service cannot bind 127.0.0.1");
    // Must follow binding, which creates the listening socket, and precede listen_after_bind, so
    // the wider backlog is in place before clients connect.
    widenListenBacklog();
    // listen_after_bind blocks in this thread until stop() is called.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The HTTP library listens with a backlog of 5: many clients connecting at once would see their
// connections dropped and retried a second later. Listening again on the same socket widens it.
void IdentityService::widenListenBacklog() {
    // Only a socket that already accepts connections has its backlog raised to 1024; any other
    // socket on the port is left as it is.
    forEachSocketOnPort(port_, [](int fd) {
        int listening = 0;
        socklen_t length = sizeof(listening);
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening) ::listen(fd, 1024);
    });
}

// Stops the server and joins the listener thread before the members are destroyed.
IdentityService::~IdentityService() {
    stop();
}

// Idempotent: stopped_ guards against a second call, such as the destructor after an explicit
// stop. server_->stop() makes listen_after_bind return so the join can finish.
void IdentityService::stop() {
    if (stopped_) return;
    stopped_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string IdentityService::emulatorHostAndPort() const {
    return "127.0.0.1:" + std::to_string(port_);
}

std::string IdentityService::baseURL() const {
    return "http://" + emulatorHostAndPort();
}

// The clock returns whole Unix seconds and drives token times, TOTP windows and account
// timestamps; an empty function brings back the system clock.
void IdentityService::setClock(std::function<std::int64_t()> nowSeconds) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(nowSeconds);
}

// With no override set, whole seconds since the epoch from the system clock.
std::int64_t IdentityService::now() const {
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Affects only tokens minted afterwards: their exp and expiresIn use the new lifetime, while
// tokens already issued keep their own exp.
void IdentityService::setIDTokenLifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(mutex_);
    options_.idTokenLifetime = lifetime;
}

// ---- JWT and TOTP ----

std::string IdentityService::unsignedJWT(const json& claims) {
    // The header is encoded once and shared; alg "none" with an empty signature part, so every
    // token ends in "." and jwtClaims never checks a signature.
    static const std::string header = base64URL(R"({"alg":"none","typ":"JWT"})");
    return header + "." + base64URL(claims.dump()) + ".";
}

// The middle part's claims, or null when the token has fewer than two dots, the part isn't base64,
// or it isn't a JSON object. Example: "h.e30.x" gives {} because "e30" decodes to "{}".
json IdentityService::jwtClaims(const std::string& token) {
    auto first = token.find('.');
    if (first == std::string::npos) return nullptr;
    auto second = token.find('.', first + 1);
    if (second == std::string::npos) return nullptr;
    auto payload = base64URLDecode(std::string_view(token).substr(first + 1, second - first - 1));
    if (!payload) return nullptr;
    auto claims = json::parse(*payload, nullptr, false);
    if (claims.is_discarded() || !claims.is_object()) return nullptr;
    return claims;
}

// Exposes the base32 encoding so tests can build secrets for totpCode.
std::string IdentityService::base32Text(std::string_view bytes) {
    return base32(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The 30-second step number, as an 8-byte big-endian counter, is signed with HMAC-SHA1 under the
// base32-decoded secret, and 31 bits of the digest become a decimal code of the given length.
std::string IdentityService::totpCode(const std::string& secret, std::int64_t unixSeconds, int digits) {
    std::string key = base32Decode(secret);
    // Integer division picks the step: seconds 0–29 are step 0 and 30–59 step 1, so 59 and 60 fall
    // in different steps.
    std::uint64_t counter = static_cast<std::uint64_t>(unixSeconds / kTOTPPeriod);
    unsigned char message[8];
    for (int i = 7; i >= 0; --i) {
        message[i] = static_cast<unsigned char>(counter & 0xFF);
        counter >>= 8;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), message, sizeof(message), digest, &length);
    // The low 4 bits of the last digest byte choose where to read 4 bytes; with SHA-1's 20-byte
    // digest the offset is at most 15 and the read ends by byte 18.
    int offset = digest[length - 1] & 0x0F;
    // The top bit is cleared so the value fits in 31 bits and stays non-negative.
    std::uint32_t binary = (static_cast<std::uint32_t>(digest[offset] & 0x7F) << 24) |
                           (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                           (static_cast<std::uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
    std::uint32_t modulus = 1;
    for (int i = 0; i < digits; ++i) modulus *= 10;
    // Left-padded with zeros: a remainder of 1234 with 6 digits becomes "001234".
    std::string code = std::to_string(binary % modulus);
    return std::string(static_cast<std::size_t>(digits) - code.size(), '0') + code;
}

// Accepts the codes of the previous, current and next steps. At now() = 100 it tries times 70, 100
// and 130, which are steps 2, 3 and 4.
bool IdentityService::totpMatches(const std::string& secret, const std::string& code) const {
    std::int64_t t = now();
    for (int step = -1; step <= 1; ++step) {
        if (totpCode(secret, t + step * kTOTPPeriod) == code) return true;
    }
    return false;
}

// ---- Accounts (public) ----

std::string IdentityService::createAccount(const std::string& email, const std::string& password) {
    // Makes an account directly, without the checks of the sign-up endpoint; the address is stored
    // lower-cased and the password as given. Returns the new local ID.
    std::lock_guard lock(mutex_);
    Account& a = newAccount();
    a.email = normalizedEmail(email);
    a.password = password;
    return a.localID;
}

// A copy taken under the lock, so later changes made by requests don't show in it.
std::optional<IdentityService::Account> IdentityService::account(const std::string& localID) const {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(localID);
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
}

// Compares lower-cased forms, so any capitalisation of the address finds the account.
std::optional<IdentityService::Account> IdentityService::accountWithEmail(const std::string& email) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, a] : accounts_) {
        if (a.email == normalizedEmail(email)) return a;
    }
    return std::nullopt;
}

// change runs while the service's lock is held, so no request sees the account half-changed; an
// unknown ID is ignored without calling it.
void IdentityService::updateAccount(const std::string& localID, const std::function<void(Account&)>& change) {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(localID);
    if (it != accounts_.end()) change(it->second);
}

std::size_t IdentityService::accountCount() const {
    std::lock_guard lock(mutex_);
    return accounts_.size();
}

// Removing the account's refresh tokens first means a later refresh reports INVALID_REFRESH_TOKEN
// rather than USER_NOT_FOUND.
void IdentityService::deleteAccount(const std::string& localID) {
    std::lock_guard lock(mutex_);
    std::erase_if(refreshTokens_, [&](const auto& entry) { return entry.second.first == localID; });
    accounts_.erase(localID);
}

// Raising the generation makes every ID token and refresh token minted before it fail with
// TOKEN_EXPIRED: accountForIDToken compares the token's generation claim, and secureToken the
// generation stored with the refresh token.
void IdentityService::revokeTokens(const std::string& localID) {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(localID);
    if (it == accounts_.end()) return;
    ++it->second.generation;
}

// Adds a TOTP factor directly, without the verified-address and code checks of the enrollment
// endpoints; the secret is 20 random bytes as 32 base32 characters, and the returned copy lets a
// test compute codes with totpCode.
IdentityService::TOTPEnrollment IdentityService::enrollTOTP(const std::string& localID,
                                                            const std::string& displayName) {
    std::lock_guard lock(mutex_);
    // at throws std::out_of_range for an unknown ID.
    auto& a = accounts_.at(localID);
    unsigned char raw[20];
    RAND_bytes(raw, sizeof(raw));
    // The enrollment ID draws on the same counter as account IDs and token jti values, so none of
    // them repeat.
    TOTPEnrollment e{"totp-" + std::to_string(++counter_), displayName, base32(raw, sizeof(raw)), now()};
    a.mfa.push_back(e);
    return e;
}

// Mints a token as if from a password sign-in, whatever providers the account has; at throws for
// an unknown ID.
std::string IdentityService::mintIDToken(const std::string& localID) {
    std::lock_guard lock(mutex_);
    return idTokenFor(accounts_.at(localID), "password");
}

// The token is registered with the account's current generation, so a later revokeTokens
// invalidates it.
std::string IdentityService::mintRefreshToken(const std::string& localID) {
    std::lock_guard lock(mutex_);
    return refreshTokenFor(accounts_.at(localID));
}

// Codes stay listed until a successful use consumes them.
std::vector<IdentityService::OOBCode> IdentityService::oobCodes() const {
    std::lock_guard lock(mutex_);
    return oobCodes_;
}

// ---- Faults and recording ----

void IdentityService::injectFault(const std::string& endpoint, Fault fault) {
    // Faults queue per endpoint name as handle derives it, such as "signupNewUser",
    // "accounts/mfaEnrollment:start" or "token", and are tried in the order injected.
    std::lock_guard lock(mutex_);
    faults_[endpoint].push_back(std::move(fault));
}

void IdentityService::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// Uses up one firing of the first fault whose bodyContains is empty or appears in the request
// body. A fault with times > 0 is removed after that many firings (times 2 fires twice); times 0
// or below never runs out.
std::optional<IdentityService::Fault> IdentityService::takeFault(const std::string& endpoint, const std::string& body) {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(endpoint);
    if (it == faults_.end()) return std::nullopt;
    auto& faults = it->second;
    // The first fault of the endpoint that answers this request.
    auto fault = std::find_if(faults.begin(), faults.end(), [&](const Fault& f) {
        return f.bodyContains.empty() || body.find(f.bodyContains) != std::string::npos;
    });
    if (fault == faults.end()) return std::nullopt;
    // Copied before erase, which would invalidate the iterator.
    Fault f = *fault;
    if (fault->times > 0 && --fault->times == 0) faults.erase(fault);
    return f;
}

// A snapshot in arrival order; later requests don't change it.
std::vector<IdentityService::Request> IdentityService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<IdentityService::Request> IdentityService::requestsTo(const std::string& endpoint) const {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
        if (r.endpoint == endpoint) out.push_back(r);
    }
    return out;
}

// A request still being handled loses its record here, and its Answered then finds nothing to
// mark.
void IdentityService::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// ---- HTTP ----

void IdentityService::handle(const httplib::Request& req, httplib::Response& res) {
    // The request is recorded before the fault, key and body checks, so rejected and faulted
    // requests appear in requests() too.
    Request recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    auto question = req.target.find('?');
    if (question != std::string::npos) recorded.query = req.target.substr(question + 1);
    // These four entries describe the connection rather than the request and may differ between
    // connections, so they are left out of the record.
    for (const auto& [k, v] : req.headers) {
        if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
            recorded.headers.emplace_back(k, v);
    }
    recorded.body = req.body;

    // "/<service host>" then the API's own path.
    std::string rest;
    // Example: "/host/identitytoolkit/v3/relyingparty/signupNewUser" leaves rest
    // "/identitytoolkit/v3/relyingparty/signupNewUser" and endpoint "signupNewUser";
    // "/host/v1/token" gives "token". A path with no second slash, or another API prefix, leaves
    // the endpoint empty.
    if (req.path.size() > 1) {
        auto slash = req.path.find('/', 1);
        if (slash != std::string::npos) rest = req.path.substr(slash);
    }
    if (rest.starts_with(kToolkitPrefix)) {
        recorded.endpoint = rest.substr(kToolkitPrefix.size());
    } else if (rest.starts_with(kPlatformPrefix)) {
        recorded.endpoint = rest.substr(kPlatformPrefix.size());
    } else if (rest == kTokenPath) {
        recorded.endpoint = "token";
    }
    {
        std::lock_guard lock(mutex_);
        // Arrival and answer marks share one counter, so tests can order events across requests: A
        // arriving at 1, B at 2 and A answered at 3 shows B arrived before A was answered.
        recorded.arrived = ++events_;
        requests_.push_back(recorded);
    }
    // Notes when the reply was made, on every way out of this function.
    struct Answered {
        IdentityService& service;
        std::uint64_t arrived;
        // Searches from the newest record, where the request usually is, and matches on its unique
        // arrival mark.
        ~Answered() {
            std::lock_guard lock(service.mutex_);
            const auto at = ++service.events_;
            for (auto r = service.requests_.rbegin(); r != service.requests_.rend(); ++r) {
                if (r->arrived == arrived) {
                    r->answered = at;
                    break;
                }
            }
        }
    } answered{*this, recorded.arrived};

    // Replies default to JSON; only the notJSON fault overrides the type.
    auto respond = [&](int status, const std::string& body, const char* type = "application/json") {
        res.status = status;
        res.set_content(body, type);
    };
    // Faults are checked before the empty-endpoint and API key checks, so they apply even to
    // requests those checks would reject.
    if (auto fault = takeFault(recorded.endpoint, recorded.body)) {
        switch (fault->kind) {
        case Fault::Kind::status:
            // An empty body with the fault's status.
            return respond(fault->status, "");
        case Fault::Kind::emptyBody:
            // emptyBody always answers 200, ignoring the fault's status.
            return respond(200, "");
        case Fault::Kind::emptyArray:
            return respond(fault->status, "[]");
        case Fault::Kind::bareNumber:
            return respond(fault->status, "5");
        case Fault::Kind::notJSON:
            return respond(fault->status, "<html>Service Unavailable</html>", "text/html");
        case Fault::Kind::errorText:
            return respond(fault->status, R"({"error":"x"})");
        case Fault::Kind::errorMessageNumber:
            return respond(fault->status, R"({"error":{"message":5}})");
        case Fault::Kind::serverError:
            return respond(fault->status, errorBody(fault->status, fault->message).dump());
        case Fault::Kind::body:
            return respond(fault->status, fault->body);
        case Fault::Kind::delay:
            // The only fault that falls through: after sleeping on this worker the request is
            // handled normally.
            std::this_thread::sleep_for(fault->delay);
            break;
        case Fault::Kind::closeConnection:
            // The reply promises 64 bytes of body but the provider writes none and reports
            // failure, so the response breaks off before its body.
            res.status = 200;
            res.set_content_provider(64, "application/json",
                                     [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            return;
        }
    }

    // Every endpoint, POSTs included, takes the API key from the query string's key parameter.
    auto params = parseQuery(recorded.query);
    if (recorded.endpoint.empty()) return respond(404, errorBody(404, "NOT_FOUND").dump());
    // A missing key reads as an empty value, since operator[] inserts one, and is compared like
    // any other.
    if (params["key"] != options_.apiKey) {
        json body = {{"error",
                      {{"code", 400},
                       {"message", "API key not valid. Please pass a valid API key."},
                       {"errors", json::array({{{"message", "API key not valid. Please pass a valid API key."},
                                                {"domain", "global"},
                                                {"reason", "keyInvalid"}}})}}}};
        return respond(400, body.dump());
    }
    // GET requests go on with an empty object; a POST body must parse as a JSON object or the
    // request ends with INVALID_JSON_PAYLOAD.
    json body = json::object();
    if (req.method == "POST") {
        body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object())
            return respond(400, errorBody(400, "INVALID_JSON_PAYLOAD").dump());
    }
    // route runs the endpoint under the lock; the Answered mark is set after respond, when this
    // function returns.
    Reply reply = route(recorded.endpoint, body, recorded);
    respond(reply.status, reply.body.dump());
}

// Holds the service lock for the whole endpoint, so every handler and helper it reaches runs with
// mutex_ held and takes no lock of its own. Names match exactly, and an unknown one gives 404
// NOT_FOUND.
IdentityService::Reply IdentityService::route(const std::string& endpoint, const json& body, const Request& request) {
    std::lock_guard lock(mutex_);
    if (endpoint == "signupNewUser") return signUpNewUser(body);
    if (endpoint == "verifyPassword") return verifyPassword(body);
    if (endpoint == "verifyCustomToken") return verifyCustomToken(body);
    if (endpoint == "verifyAssertion") return verifyAssertion(body);
    if (endpoint == "getAccountInfo") return getAccountInfo(body);
    if (endpoint == "setAccountInfo") return setAccountInfo(body);
    if (endpoint == "getOobConfirmationCode") return getOOBConfirmationCode(body);
    if (endpoint == "resetPassword") return resetPassword(body);
    if (endpoint == "emailLinkSignin") return emailLinkSignIn(body);
    if (endpoint == "createAuthUri") return createAuthURI(body);
    if (endpoint == "deleteAccount") return deleteAccount(body);
    if (endpoint == "token") return secureToken(body);
    if (endpoint == "accounts/mfaEnrollment:start") return startMFAEnrollment(body);
    if (endpoint == "accounts/mfaEnrollment:finalize") return finalizeMFAEnrollment(body);
    if (endpoint == "accounts/mfaEnrollment:withdraw") return withdrawMFA(body);
    if (endpoint == "accounts/mfaSignIn:finalize") return finalizeMFASignIn(body);
    // Only checks that the ID token is still valid; nothing is revoked.
    if (endpoint == "accounts:revokeToken") {
        std::string error;
        if (!accountForIDToken(body, error)) return {400, errorBody(400, error)};
        return {200, json::object()};
    }
    // These two answer GET only; a POST to them falls through to NOT_FOUND.
    if (endpoint == "getProjectConfig" && request.method == "GET") {
        return {200,
                {{"projectId", options_.projectID}, {"authorizedDomains", json::array({"localhost", "127.0.0.1"})}}};
    }
    if (endpoint == "recaptchaConfig" && request.method == "GET") {
        return {200, {{"recaptchaKey", "local-site-key"}, {"recaptchaEnforcementState", json::array()}}};
    }
    // Phone-number endpoints are recognised but always refused.
    if (endpoint == "accounts/mfaSignIn:start" || endpoint == "sendVerificationCode" ||
        endpoint == "verifyPhoneNumber" || endpoint == "verifyClient") {
        return {400, errorBody(400, "OPERATION_NOT_ALLOWED : Phone sign-in is not available on this service")};
    }
    return {404, errorBody(404, "NOT_FOUND")};
}

// ---- Helpers ----

IdentityService::Account& IdentityService::newAccount() {
    // Caller must hold mutex_. IDs look like "uid7" followed by 8 random base64url characters; the
    // counter alone keeps them distinct.
    std::string id = "uid" + std::to_string(++counter_) + randomToken(6);
    Account& a = accounts_[id];
    a.localID = id;
    // Timestamps are kept in milliseconds, now() times 1000; accountRecord sends them as strings.
    a.createdAt = a.lastLoginAt = now() * 1000;
    return a;
}

// Caller must hold mutex_. A pointer into accounts_, or nullptr when no account has the
// lower-cased address.
IdentityService::Account* IdentityService::findByEmail(const std::string& email) {
    for (auto& [id, a] : accounts_) {
        if (a.email == normalizedEmail(email)) return &a;
    }
    return nullptr;
}

// Example: with now() = 1000 and a lifetime of 3600 seconds, iat and auth_time are 1000 and exp is
// 4600. identities lists the address under "email" and each linked provider's federated ID under
// its provider ID.
std::string IdentityService::idTokenFor(const Account& a, const std::string& provider) {
    std::int64_t t = now();
    json identities = json::object();
    if (a.email) identities["email"] = json::array({*a.email});
    for (const auto& p : a.providers) identities[p.providerID] = json::array({p.federatedID});
    json claims = {{"iss", "https://securetoken.ezevar.com/" + options_.projectID},
                   {"aud", options_.projectID},
                   {"auth_time", t},
                   {"user_id", a.localID},
                   {"sub", a.localID},
                   {"iat", t},
                   {"exp", t + options_.idTokenLifetime.count()},
                   {"zudiridi", {{"identities", identities}, {"sign_in_provider", provider}}}};
    if (a.email) claims["email"] = *a.email;
    claims["email_verified"] = a.emailVerified;
    if (a.displayName) claims["name"] = *a.displayName;
    // A counter keeps two tokens minted in the same second apart.
    claims["jti"] = std::to_string(++counter_);
    // The account's current generation goes into the token so that revokeTokens can invalidate it.
    claims["generation"] = a.generation;
    return unsignedJWT(claims);
}

// Refresh tokens are opaque: "rt-" plus 32 random characters, mapped to the account ID and the
// generation at minting.
std::string IdentityService::refreshTokenFor(const Account& a) {
    std::string token = "rt-" + randomToken(24);
    refreshTokens_[token] = {a.localID, a.generation};
    return token;
}

// Signing in updates lastLoginAt; expiresIn is the lifetime as a decimal string, "3600" for one
// hour.
json IdentityService::tokensFor(Account& a, const std::string& provider) {
    a.lastLoginAt = now() * 1000;
    return {{"idToken", idTokenFor(a, provider)},
            {"refreshToken", refreshTokenFor(a)},
            {"expiresIn", std::to_string(options_.idTokenLifetime.count())},
            {"localId", a.localID}};
}

// Caller holds mutex_. Checks in order: a parsable token with a string sub (else
// INVALID_ID_TOKEN), an existing account (USER_NOT_FOUND), expiry and generation (TOKEN_EXPIRED),
// then whether the account is disabled (USER_DISABLED); on failure error is set and nullptr
// returned.
IdentityService::Account* IdentityService::accountForIDToken(const json& body, std::string& error) {
    auto token = text(body, "idToken");
    auto claims = jwtClaims(token);
    if (token.empty() || claims.is_null() || !claims.contains("sub") || !claims["sub"].is_string()) {
        error = "INVALID_ID_TOKEN";
        return nullptr;
    }
    auto it = accounts_.find(claims["sub"].get<std::string>());
    if (it == accounts_.end()) {
        error = "USER_NOT_FOUND";
        return nullptr;
    }
    // A token without exp reads as 0 and is expired; one with exp 4600 is already refused when
    // now() is 4600. A token without a generation claim is read as generation 0.
    std::int64_t exp = claims.value("exp", std::int64_t{0});
    if (exp <= now() || claims.value("generation", 0) != it->second.generation) {
        error = "TOKEN_EXPIRED";
        return nullptr;
    }
    if (it->second.disabled) {
        error = "USER_DISABLED";
        return nullptr;
    }
    return &it->second;
}

// nullopt when the account has no second factor, so the caller issues tokens. Otherwise no tokens
// are issued: a new pending credential is remembered for this account and the reply lists the
// factors, to be completed by finalizeMFASignIn.
std::optional<IdentityService::Reply> IdentityService::secondFactorChallenge(Account& a) {
    if (a.mfa.empty()) return std::nullopt;
    // 18 random bytes give a 24-character credential after "mfa-".
    std::string pending = "mfa-" + randomToken(18);
    pendingCredentials_[pending] = a.localID;
    json info = json::array();
    for (const auto& e : a.mfa) {
        info.push_back({{"mfaEnrollmentId", e.enrollmentID},
                        {"displayName", e.displayName},
                        {"totpInfo", json::object()},
                        {"enrolledAt", "2026-01-01T00:00:00.000Z"}});
    }
    json reply = {{"localId", a.localID}, {"mfaPendingCredential", pending}, {"mfaInfo", info}};
    if (a.email) reply["email"] = *a.email;
    return Reply{200, reply};
}

// The account as getAccountInfo reports it. The password itself is never sent: passwordHash holds
// a fixed placeholder whenever a password is set.
json IdentityService::accountRecord(const Account& a) const {
    json user = {{"localId", a.localID},
                 {"emailVerified", a.emailVerified},
                 {"createdAt", std::to_string(a.createdAt)},
                 {"lastLoginAt", std::to_string(a.lastLoginAt)},
                 {"disabled", a.disabled}};
    if (a.email) user["email"] = *a.email;
    if (a.displayName) user["displayName"] = *a.displayName;
    if (a.photoURL) user["photoUrl"] = *a.photoURL;
    if (a.password) user["passwordHash"] = "UkVEQUNURUQ=";
    json providers = json::array();
    // The password provider is listed only when the account has both an address and a password.
    if (a.email && a.password) {
        providers.push_back({{"providerId", "password"}, {"federatedId", *a.email}, {"email", *a.email}});
    }
    for (const auto& p : a.providers) {
        json entry = {{"providerId", p.providerID}, {"federatedId", p.federatedID}};
        if (p.email) entry["email"] = *p.email;
        if (p.displayName) entry["displayName"] = *p.displayName;
        if (p.photoURL) entry["photoUrl"] = *p.photoURL;
        providers.push_back(entry);
    }
    user["providerUserInfo"] = providers;
    // mfaInfo is left out, rather than sent empty, when no factor is enrolled.
    if (!a.mfa.empty()) {
        json info = json::array();
        for (const auto& e : a.mfa) {
            info.push_back(
                {{"mfaEnrollmentId", e.enrollmentID}, {"displayName", e.displayName}, {"totpInfo", json::object()}});
        }
        user["mfaInfo"] = info;
    }
    return user;
}

// One-time codes are "oob-" plus 24 random characters.
std::string IdentityService::newCode() {
    return "oob-" + randomToken(18);
}

// ---- Endpoints ----

IdentityService::Reply IdentityService::signUpNewUser(const json& body) {
    // Three cases by body shape: an idToken links an address and password to that account; no
    // "email" key at all makes an anonymous account; otherwise a new password account. Checks run
    // in the order address shape, address already used, password length.
    auto email = emailText(body, "email");
    auto password = text(body, "password");
    if (body.contains("idToken")) {
        // Linking an e-mail and password to the signed-in user.
        std::string error;
        Account* a = accountForIDToken(body, error);
        if (!a) return {400, errorBody(400, error)};
        if (!validEmail(email)) return {400, errorBody(400, "INVALID_EMAIL")};
        // The account that already holds this address may link it again; only another account's
        // use is refused.
        if (Account* other = findByEmail(email); other && other != a) return {400, errorBody(400, "EMAIL_EXISTS")};
        // Length counts bytes: "12345" (5) is refused and "123456" (6) accepted.
        if (password.size() < 6)
            return {400, errorBody(400, "WEAK_PASSWORD : Password should be at least 6 characters")};
        a->email = email;
        a->password = password;
        a->anonymous = false;
        json reply = tokensFor(*a, "password");
        reply["email"] = email;
        return {200, reply};
    }
    // The key's presence decides: an "email" holding a non-string or empty value reads as "" and
    // fails INVALID_EMAIL rather than making an anonymous account.
    if (!body.contains("email")) {
        Account& a = newAccount();
        a.anonymous = true;
        return {200, tokensFor(a, "anonymous")};
    }
    if (!validEmail(email)) return {400, errorBody(400, "INVALID_EMAIL")};
    if (findByEmail(email)) return {400, errorBody(400, "EMAIL_EXISTS")};
    if (password.size() < 6) return {400, errorBody(400, "WEAK_PASSWORD : Password should be at least 6 characters")};
    Account& a = newAccount();
    a.email = email;
    a.password = password;
    // Only this path stores a display name; a non-string value is stored as empty.
    if (body.contains("displayName")) a.displayName = text(body, "displayName");
    json reply = tokensFor(a, "password");
    reply["email"] = email;
    return {200, reply};
}

// Check order: unknown address, then wrong or missing password, then disabled, so a disabled
// account is reported only to a caller with the right password. An enrolled second factor replaces
// the tokens with a challenge.
IdentityService::Reply IdentityService::verifyPassword(const json& body) {
    auto email = emailText(body, "email");
    Account* a = findByEmail(email);
    if (!a) return {400, errorBody(400, "EMAIL_NOT_FOUND")};
    if (!a->password || *a->password != text(body, "password")) return {400, errorBody(400, "INVALID_PASSWORD")};
    if (a->disabled) return {400, errorBody(400, "USER_DISABLED")};
    if (auto challenge = secondFactorChallenge(*a)) return *challenge;
    json reply = tokensFor(*a, "password");
    // The lower-cased address is echoed, whatever case the request used.
    reply["email"] = email;
    reply["registered"] = true;
    if (a->displayName) reply["displayName"] = *a->displayName;
    return {200, reply};
}

// The custom token is an unsigned JWT whose uid claim becomes the local ID directly. An unknown
// uid makes a bare account on the spot, outside newAccount's ID scheme; isNewUser reports which
// case happened.
IdentityService::Reply IdentityService::verifyCustomToken(const json& body) {
    auto claims = jwtClaims(text(body, "token"));
    if (claims.is_null() || !claims.contains("uid") || !claims["uid"].is_string()) {
        return {400, errorBody(400, "INVALID_CUSTOM_TOKEN")};
    }
    auto uid = claims["uid"].get<std::string>();
    bool isNew = !accounts_.contains(uid);
    Account& a = accounts_[uid];
    if (isNew) {
        a.localID = uid;
        a.createdAt = now() * 1000;
    }
    if (a.disabled) return {400, errorBody(400, "USER_DISABLED")};
    json reply = tokensFor(a, "custom");
    reply["isNewUser"] = isNew;
    return {200, reply};
}

// The provider's answer arrives as a form-encoded postBody. The subject of its claims, together
// with providerId, identifies the federated user.
IdentityService::Reply IdentityService::verifyAssertion(const json& body) {
    auto post = parseQuery(text(body, "postBody"));
    auto providerID = post["providerId"];
    if (providerID.empty()) return {400, errorBody(400, "INVALID_IDP_RESPONSE : Missing providerId")};
    json claims;
    // id_token supplies the claims when both are given. An access token alone yields subject "at:"
    // plus its first 32 characters, so two access tokens sharing those characters name the same
    // user.
    if (!post["id_token"].empty()) {
        claims = jwtClaims(post["id_token"]);
        if (claims.is_null()) return {400, errorBody(400, "INVALID_IDP_RESPONSE : Unable to parse id_token")};
    } else if (!post["access_token"].empty()) {
        // An access token alone names the user through its own text.
        claims = {{"sub", "at:" + post["access_token"].substr(0, 32)}};
    } else {
        return {400, errorBody(400, "INVALID_IDP_RESPONSE : Missing id_token and access_token")};
    }
    if (!claims.contains("sub") || !claims["sub"].is_string()) {
        return {400, errorBody(400, "INVALID_IDP_RESPONSE : The id_token has no subject")};
    }
    std::string federatedID = claims["sub"].get<std::string>();
    std::optional<std::string> email, name, picture;
    if (claims.contains("email") && claims["email"].is_string()) email = normalizedEmail(claims["email"]);
    if (claims.contains("name") && claims["name"].is_string()) name = claims["name"].get<std::string>();
    if (claims.contains("picture") && claims["picture"].is_string()) picture = claims["picture"].get<std::string>();

    // Looks for the account already linked to this provider and subject; the loop doesn't stop
    // early, so with several links the last one found is kept.
    Account* owner = nullptr;
    for (auto& [id, a] : accounts_) {
        for (const auto& p : a.providers) {
            if (p.providerID == providerID && p.federatedID == federatedID) owner = &a;
        }
    }
    // With returnIdpCredential, a link conflict comes back inside a 200 reply carrying the
    // provider fields instead of as a 400 error.
    const bool returnIDP = flag(body, "returnIdpCredential");
    json reply = {{"providerId", providerID}, {"federatedId", federatedID}, {"rawUserInfo", claims.dump()}};
    if (!post["id_token"].empty()) reply["oauthIdToken"] = post["id_token"];
    if (!post["access_token"].empty()) reply["oauthAccessToken"] = post["access_token"];
    if (email) reply["email"] = *email;

    Account* target = nullptr;
    bool isNew = false;
    // Three cases: linking to the signed-in account from idToken, signing in the linked owner, or
    // making an account when autoCreate is true. Linking a pair already on this same account adds
    // nothing.
    if (body.contains("idToken")) {
        std::string error;
        Account* user = accountForIDToken(body, error);
        if (!user) return {400, errorBody(400, error)};
        if (owner && owner != user) {
            if (returnIDP) {
                reply["errorMessage"] = "FEDERATED_USER_ID_ALREADY_LINKED";
                return {200, reply};
            }
            return {400, errorBody(400, "FEDERATED_USER_ID_ALREADY_LINKED")};
        }
        if (!owner) user->providers.push_back({providerID, federatedID, email, name, picture});
        target = user;
    } else if (owner) {
        target = owner;
    } else {
        // autoCreate must be present and a JSON true; otherwise an unknown federated user is
        // USER_NOT_FOUND.
        if (!body.contains("autoCreate") || !flag(body, "autoCreate")) return {400, errorBody(400, "USER_NOT_FOUND")};
        if (email && findByEmail(*email)) {
            // Another account already uses this address: the user must confirm with that account.
            reply["needConfirmation"] = true;
            return {200, reply};
        }
        Account& a = newAccount();
        a.email = email;
        a.displayName = name;
        a.photoURL = picture;
        // The new account takes the provider's email_verified claim, false when absent.
        a.emailVerified = claims.value("email_verified", false);
        a.providers.push_back({providerID, federatedID, email, name, picture});
        target = &a;
        isNew = true;
    }
    if (target->disabled) return {400, errorBody(400, "USER_DISABLED")};
    reply["localId"] = target->localID;
    reply["isNewUser"] = isNew;
    reply["emailVerified"] = target->emailVerified;
    if (target->displayName) reply["displayName"] = *target->displayName;
    if (target->photoURL) reply["photoUrl"] = *target->photoURL;
    // The provider fields are merged into the challenge body, and keys both have, such as localId,
    // take reply's value. No tokens are issued until the second factor is finished.
    if (auto challenge = secondFactorChallenge(*target)) {
        challenge->body.update(reply);
        return *challenge;
    }
    // The new ID token's sign_in_provider is this provider's ID.
    reply.update(tokensFor(*target, providerID));
    return {200, reply};
}

IdentityService::Reply IdentityService::getAccountInfo(const json& body) {
    std::string error;
    Account* a = accountForIDToken(body, error);
    if (!a) return {400, errorBody(400, error)};
    // A single-element users array holding the token's own account.
    return {200, {{"kind", "identitytoolkit#GetAccountInfoResponse"}, {"users", json::array({accountRecord(*a)})}}};
}

// With oobCode, no ID token is needed: a VERIFY_EMAIL code marks the address verified, a
// VERIFY_AND_CHANGE_EMAIL code swaps in the new address and marks it verified, and any other kind
// is consumed without changes. Without oobCode, the ID token's account is updated field by field.
IdentityService::Reply IdentityService::setAccountInfo(const json& body) {
    if (body.contains("oobCode")) {
        auto code = text(body, "oobCode");
        auto it = std::find_if(oobCodes_.begin(), oobCodes_.end(), [&](const OOBCode& c) { return c.code == code; });
        if (it == oobCodes_.end()) return {400, errorBody(400, "INVALID_OOB_CODE")};
        auto account = accounts_.find(it->localID);
        if (account == accounts_.end()) return {400, errorBody(400, "USER_NOT_FOUND")};
        json reply = {{"localId", account->second.localID}};
        if (it->requestType == "VERIFY_EMAIL") {
            account->second.emailVerified = true;
        } else if (it->requestType == "VERIFY_AND_CHANGE_EMAIL" && it->newEmail) {
            account->second.email = *it->newEmail;
            account->second.emailVerified = true;
        }
        if (account->second.email) reply["email"] = *account->second.email;
        // Each code works once: it is removed after a successful use.
        oobCodes_.erase(it);
        return {200, reply};
    }
    std::string error;
    Account* a = accountForIDToken(body, error);
    if (!a) return {400, errorBody(400, error)};
    // Changes are applied as they are checked, so a later failure, such as a short password,
    // leaves an earlier address change in place. A new address stays unverified until confirmed.
    if (body.contains("email")) {
        auto email = emailText(body, "email");
        if (!validEmail(email)) return {400, errorBody(400, "INVALID_EMAIL")};
        if (Account* other = findByEmail(email); other && other != a) return {400, errorBody(400, "EMAIL_EXISTS")};
        a->email = email;
        a->emailVerified = false;
    }
    if (body.contains("password")) {
        auto password = text(body, "password");
        if (password.size() < 6)
            return {400, errorBody(400, "WEAK_PASSWORD : Password should be at least 6 characters")};
        a->password = password;
    }
    if (body.contains("displayName")) a->displayName = text(body, "displayName");
    if (body.contains("photoUrl")) a->photoURL = text(body, "photoUrl");
    // Only "DISPLAY_NAME" and "PHOTO_URL" clear anything; other entries are ignored.
    if (auto del = body.find("deleteAttribute"); del != body.end() && del->is_array()) {
        for (const auto& attribute : *del) {
            if (attribute == "DISPLAY_NAME") a->displayName.reset();
            if (attribute == "PHOTO_URL") a->photoURL.reset();
        }
    }
    if (auto del = body.find("deleteProvider"); del != body.end() && del->is_array()) {
        for (const auto& provider : *del) {
            // As at the real service, the password provider takes the account's address with it.
            if (provider == "password") {
                a->password.reset();
                a->email.reset();
                a->emailVerified = false;
            }
            // Removes every linked provider with that ID; "password" also cleared the password and
            // address just above.
            std::erase_if(a->providers, [&](const Provider& p) { return provider == p.providerID; });
        }
    }
    json record = accountRecord(*a);
    json reply = {
        {"localId", a->localID}, {"emailVerified", a->emailVerified}, {"providerUserInfo", record["providerUserInfo"]}};
    if (a->email) reply["email"] = *a->email;
    if (a->displayName) reply["displayName"] = *a->displayName;
    if (a->photoURL) reply["photoUrl"] = *a->photoURL;
    // New tokens come back only when asked for and the address or password was in the request.
    if (flag(body, "returnSecureToken") && (body.contains("email") || body.contains("password"))) {
        reply.update(tokensFor(*a, "password"));
    }
    return {200, reply};
}

// Makes a one-time code and keeps it in oobCodes_, where tests read it in place of a message.
// PASSWORD_RESET needs an account with the address; EMAIL_SIGNIN does not, and for an unknown
// address its code carries no local ID. The verify kinds need an ID token.
IdentityService::Reply IdentityService::getOOBConfirmationCode(const json& body) {
    auto type = text(body, "requestType");
    OOBCode code{newCode(), type, {}, std::nullopt, {}};
    if (type == "PASSWORD_RESET" || type == "EMAIL_SIGNIN") {
        auto email = emailText(body, "email");
        if (email.empty()) return {400, errorBody(400, "MISSING_EMAIL")};
        if (!validEmail(email)) return {400, errorBody(400, "INVALID_EMAIL")};
        Account* a = findByEmail(email);
        if (type == "PASSWORD_RESET" && !a) return {400, errorBody(400, "EMAIL_NOT_FOUND")};
        // flag() is false unless the field is a JSON true, so a missing canHandleCodeInApp is
        // refused too.
        if (type == "EMAIL_SIGNIN" && flag(body, "canHandleCodeInApp") == false) {
            return {400, errorBody(400, "MISSING_CONTINUE_URI : canHandleCodeInApp must be true")};
        }
        code.email = email;
        if (a) code.localID = a->localID;
    } else if (type == "VERIFY_EMAIL" || type == "VERIFY_AND_CHANGE_EMAIL") {
        std::string error;
        Account* a = accountForIDToken(body, error);
        if (!a) return {400, errorBody(400, error)};
        code.localID = a->localID;
        // An account without an address gets an empty email on the code.
        code.email = a->email.value_or("");
        if (type == "VERIFY_AND_CHANGE_EMAIL") {
            auto newEmail = emailText(body, "newEmail");
            if (!validEmail(newEmail)) return {400, errorBody(400, "INVALID_EMAIL")};
            code.newEmail = newEmail;
        }
    } else {
        return {400, errorBody(400, "INVALID_REQ_TYPE : " + type)};
    }
    oobCodes_.push_back(code);
    // The reply names the address the code is meant for: the new address for
    // VERIFY_AND_CHANGE_EMAIL, otherwise the code's address.
    return {200,
            {{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"},
             {"email", code.newEmail.value_or(code.email)},
             {"oobCode", code.code}}};
}

IdentityService::Reply IdentityService::resetPassword(const json& body) {
    auto code = text(body, "oobCode");
    // Without a new password this checks a code of any kind; with one it resets with a reset code.
    const bool resetting = body.contains("newPassword");
    auto it = std::find_if(oobCodes_.begin(), oobCodes_.end(), [&](const OOBCode& c) {
        return c.code == code && (!resetting || c.requestType == "PASSWORD_RESET");
    });
    if (it == oobCodes_.end()) return {400, errorBody(400, "INVALID_OOB_CODE")};
    json reply = {{"email", it->email}, {"requestType", it->requestType}};
    if (it->newEmail) reply["newEmail"] = *it->newEmail;
    if (resetting) {
        auto password = text(body, "newPassword");
        if (password.size() < 6)
            return {400, errorBody(400, "WEAK_PASSWORD : Password should be at least 6 characters")};
        auto account = accounts_.find(it->localID);
        // A reset code whose account has since been deleted fails with USER_NOT_FOUND.
        if (account == accounts_.end()) return {400, errorBody(400, "USER_NOT_FOUND")};
        account->second.password = password;
        // Only a successful reset consumes the code; a weak password leaves it usable for another
        // try, and a check without newPassword never consumes it.
        oobCodes_.erase(it);
    }
    return {200, reply};
}

// The code must be an EMAIL_SIGNIN code made for the same lower-cased address. It is consumed
// before the account is resolved, so a failing idToken afterwards still uses it up.
IdentityService::Reply IdentityService::emailLinkSignIn(const json& body) {
    auto email = emailText(body, "email");
    auto code = text(body, "oobCode");
    auto it = std::find_if(oobCodes_.begin(), oobCodes_.end(),
                           [&](const OOBCode& c) { return c.code == code && c.requestType == "EMAIL_SIGNIN"; });
    if (it == oobCodes_.end()) return {400, errorBody(400, "INVALID_OOB_CODE")};
    if (it->email != email) return {400, errorBody(400, "INVALID_EMAIL : The email does not match the link")};
    oobCodes_.erase(it);
    Account* a = nullptr;
    bool isNew = false;
    // With idToken the link's address is put on the signed-in account; otherwise the account with
    // that address signs in, or a new one is made for it.
    if (body.contains("idToken")) {
        std::string error;
        a = accountForIDToken(body, error);
        if (!a) return {400, errorBody(400, error)};
        a->email = email;
    } else {
        a = findByEmail(email);
        if (!a) {
            a = &newAccount();
            a->email = email;
            isNew = true;
        }
    }
    // Following the link proves the address, so it is marked verified in every case, even when a
    // second factor then holds up the sign-in.
    a->emailVerified = true;
    if (auto challenge = secondFactorChallenge(*a)) return *challenge;
    json reply = tokensFor(*a, "emailLink");
    reply["email"] = email;
    reply["isNewUser"] = isNew;
    return {200, reply};
}

// Lists "password" when a password is set, then each linked provider. registered is true only when
// at least one method exists, so an account with an address but neither a password nor a provider
// counts as unregistered.
IdentityService::Reply IdentityService::createAuthURI(const json& body) {
    auto email = emailText(body, "identifier");
    if (!validEmail(email)) return {400, errorBody(400, "INVALID_IDENTIFIER")};
    json methods = json::array(), providers = json::array();
    if (Account* a = findByEmail(email)) {
        if (a->password) {
            methods.push_back("password");
            providers.push_back("password");
        }
        for (const auto& p : a->providers) {
            methods.push_back(p.providerID);
            providers.push_back(p.providerID);
        }
    }
    return {200,
            {{"kind", "identitytoolkit#CreateAuthUriResponse"},
             {"registered", !methods.empty()},
             {"allProviders", providers},
             {"signinMethods", methods},
             {"sessionId", randomToken(12)}}};
}

// Deletes the token's own account; a localId in the body, when given, must name that same account.
IdentityService::Reply IdentityService::deleteAccount(const json& body) {
    std::string error;
    Account* a = accountForIDToken(body, error);
    if (!a) return {400, errorBody(400, error)};
    if (body.contains("localId") && text(body, "localId") != a->localID) return {400, errorBody(400, "USER_NOT_FOUND")};
    std::string id = a->localID;
    // The same clean-up as the public deleteAccount: refresh tokens go first so none outlives its
    // account.
    std::erase_if(refreshTokens_, [&](const auto& entry) { return entry.second.first == id; });
    accounts_.erase(id);
    return {200, {{"kind", "identitytoolkit#DeleteAccountResponse"}}};
}

// Checks in order: grant type, known refresh token, existing account, generation at minting
// against the current one, then disabled. The refresh token is returned unchanged and stays valid
// for further refreshes.
IdentityService::Reply IdentityService::secureToken(const json& body) {
    if (text(body, "grantType") != "refresh_token") return {400, errorBody(400, "INVALID_GRANT_TYPE")};
    auto it = refreshTokens_.find(text(body, "refreshToken"));
    if (it == refreshTokens_.end()) return {400, errorBody(400, "INVALID_REFRESH_TOKEN")};
    auto account = accounts_.find(it->second.first);
    if (account == accounts_.end()) return {400, errorBody(400, "USER_NOT_FOUND")};
    if (it->second.second != account->second.generation) return {400, errorBody(400, "TOKEN_EXPIRED")};
    if (account->second.disabled) return {400, errorBody(400, "USER_DISABLED")};
    // The new ID token's sign_in_provider is "password" whatever the original sign-in was.
    auto idToken = idTokenFor(account->second, "password");
    return {200,
            {{"access_token", idToken},
             {"expires_in", std::to_string(options_.idTokenLifetime.count())},
             {"token_type", "Bearer"},
             {"refresh_token", it->first},
             {"id_token", idToken},
             {"user_id", account->second.localID},
             {"project_id", options_.projectID}}};
}

// Only for a signed-in account with a verified address: a fresh 20-byte secret (32 base32
// characters) is remembered under a new session name together with the account, and only
// finalizeMFAEnrollment adds the factor.
IdentityService::Reply IdentityService::startMFAEnrollment(const json& body) {
    std::string error;
    Account* a = accountForIDToken(body, error);
    if (!a) return {400, errorBody(400, error)};
    if (!body.contains("totpEnrollmentInfo")) {
        return {400, errorBody(400, "OPERATION_NOT_ALLOWED : Only TOTP second factors are available on this service")};
    }
    if (!a->emailVerified)
        return {400, errorBody(400, "UNVERIFIED_EMAIL : Need to verify email first before enrolling second factors.")};
    unsigned char raw[20];
    RAND_bytes(raw, sizeof(raw));
    std::string secret = base32(raw, sizeof(raw));
    std::string session = "totp-session-" + randomToken(12);
    pendingEnrollments_[session] = {a->localID, secret};
    return {200,
            {{"totpSessionInfo",
              {{"sharedSecretKey", secret},
               {"verificationCodeLength", 6},
               {"hashingAlgorithm", "SHA1"},
               {"periodSec", kTOTPPeriod},
               {"sessionInfo", session},
               {"finalizeEnrollmentTime", "2099-01-01T00:00:00.000Z"}}}}};
}

// The session must belong to the token's account, and the code must match its secret within one
// step either side. A wrong code leaves the session for another try; success consumes it and adds
// the factor under the body's top-level displayName.
IdentityService::Reply IdentityService::finalizeMFAEnrollment(const json& body) {
    std::string error;
    Account* a = accountForIDToken(body, error);
    if (!a) return {400, errorBody(400, error)};
    auto info = body.find("totpVerificationInfo");
    if (info == body.end() || !info->is_object()) return {400, errorBody(400, "MISSING_MFA_ENROLLMENT_ID")};
    auto session = pendingEnrollments_.find(text(*info, "sessionInfo"));
    if (session == pendingEnrollments_.end() || session->second.first != a->localID) {
        return {400, errorBody(400, "INVALID_SESSION_INFO")};
    }
    if (!totpMatches(session->second.second, text(*info, "verificationCode")))
        return {400, errorBody(400, "INVALID_CODE")};
    a->mfa.push_back({"totp-" + std::to_string(++counter_), text(body, "displayName"), session->second.second, now()});
    pendingEnrollments_.erase(session);
    // Fresh tokens are issued, but the generation doesn't change, so tokens from before the
    // enrollment stay valid.
    json tokens = tokensFor(*a, "password");
    return {200, {{"idToken", tokens["idToken"]}, {"refreshToken", tokens["refreshToken"]}}};
}

// Removes the factor with the given enrollment ID; when nothing is removed the reply is
// MFA_ENROLLMENT_NOT_FOUND.
IdentityService::Reply IdentityService::withdrawMFA(const json& body) {
    std::string error;
    Account* a = accountForIDToken(body, error);
    if (!a) return {400, errorBody(400, error)};
    auto id = text(body, "mfaEnrollmentId");
    auto before = a->mfa.size();
    std::erase_if(a->mfa, [&](const TOTPEnrollment& e) { return e.enrollmentID == id; });
    if (a->mfa.size() == before) return {400, errorBody(400, "MFA_ENROLLMENT_NOT_FOUND")};
    json tokens = tokensFor(*a, "password");
    return {200, {{"idToken", tokens["idToken"]}, {"refreshToken", tokens["refreshToken"]}}};
}

// Completes a sign-in held up by secondFactorChallenge. The pending credential is consumed only on
// success, so a wrong code can be retried with it. The enrollment ID is read from the body's top
// level, the code from totpVerificationInfo.
IdentityService::Reply IdentityService::finalizeMFASignIn(const json& body) {
    auto pending = pendingCredentials_.find(text(body, "mfaPendingCredential"));
    if (pending == pendingCredentials_.end()) return {400, errorBody(400, "INVALID_MFA_PENDING_CREDENTIAL")};
    auto account = accounts_.find(pending->second);
    if (account == accounts_.end()) return {400, errorBody(400, "USER_NOT_FOUND")};
    auto info = body.find("totpVerificationInfo");
    if (info == body.end() || !info->is_object()) {
        return {400, errorBody(400, "OPERATION_NOT_ALLOWED : Only TOTP second factors are available on this service")};
    }
    auto id = text(body, "mfaEnrollmentId");
    if (id.empty()) return {400, errorBody(400, "MISSING_MFA_ENROLLMENT_ID")};
    auto& mfa = account->second.mfa;
    auto e = std::find_if(mfa.begin(), mfa.end(), [&](const TOTPEnrollment& x) { return x.enrollmentID == id; });
    if (e == mfa.end()) return {400, errorBody(400, "MFA_ENROLLMENT_NOT_FOUND")};
    if (!totpMatches(e->secret, text(*info, "verificationCode"))) return {400, errorBody(400, "INVALID_CODE")};
    pendingCredentials_.erase(pending);
    json tokens = tokensFor(account->second, "password");
    return {200, {{"idToken", tokens["idToken"]}, {"refreshToken", tokens["refreshToken"]}}};
}

}  // namespace brisko::testing

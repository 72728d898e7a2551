// A later launch for the single-instance tests: hands its URLs to the running instance.
// Usage: single_instance_client SERVER-NAME [--lock LOCK-PATH] [--serve [--requests N]] [--after-lock FILE]
// [URL...]; exits 0 when handed over, 3 when it became the running instance itself (with --serve: once it
// then took one request, or N), 4 when neither worked, 5 when another process owns the lock and did not
// take the request, 6 when it served and no request came within a minute. It prints "holds the lock" when
// it became the running instance with the lock, and "serving" when it became the running instance. With
// --after-lock it prints "ready" and starts once it can share a lock on FILE: launches that wait on a
// file the test holds locked start at one moment when the test lets go.
#include <QCoreApplication>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/session/SingleInstance.hpp"

int main(int argc, char** argv) {
    using brisko::platform::SingleInstance;
    QCoreApplication app(argc, argv);
    if (argc < 2) return 2;
    int next = 2;
    std::optional<std::string> lock;
    bool serve = false;
    int requests = 1;
    std::optional<std::string> afterLock;
    for (; next < argc; ++next) {
        const std::string option = argv[next];
        if (option == "--lock" && next + 1 < argc) {
            lock = argv[++next];
        } else if (option == "--serve") {
            serve = true;
        } else if (option == "--requests" && next + 1 < argc) {
            requests = std::stoi(argv[++next]);
        } else if (option == "--after-lock" && next + 1 < argc) {
            afterLock = argv[++next];
        } else {
            break;
        }
    }
    SingleInstance::Request request;
    for (int i = next; i < argc; ++i) request.urls.emplace_back(argv[i]);
    SingleInstance instance(argv[1]);
    SingleInstance::Handler handler;
    if (serve)
        handler = [&requests](const SingleInstance::Request&) {
            if (--requests == 0) QCoreApplication::exit(3);
        };
    if (afterLock) {
        const int fd = ::open(afterLock->c_str(), O_RDONLY | O_CLOEXEC);
        std::puts("ready");
        std::fflush(stdout);
        while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
        }
        ::close(fd);
    }
    const auto role = lock ? instance.startOwning(*lock, request, handler) : instance.start(request, handler);
    switch (role) {
    case SingleInstance::Role::secondary:
        return 0;
    case SingleInstance::Role::primary:
        if (instance.ownsLock()) std::puts("holds the lock");
        std::puts("serving");
        std::fflush(stdout);
        if (!serve) return 3;
        QTimer::singleShot(60'000, [] { QCoreApplication::exit(6); });
        return QCoreApplication::exec();
    case SingleInstance::Role::failed:
        return 4;
    case SingleInstance::Role::blocked:
        return 5;
    }
    return 4;
}

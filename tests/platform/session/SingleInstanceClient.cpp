// A later launch for the single-instance tests: hands its URLs to the running instance.
// Usage: single_instance_client SERVER-NAME [--lock LOCK-PATH] [--serve] [URL...]; exits 0 when handed
// over, 3 when it became the running instance itself (with --serve: once it then took one request), 4
// when neither worked, 5 when another process owns the lock and did not take the request, 6 when it
// served and no request came within a minute. It prints "holds the lock" when it became the running
// instance with the lock.
#include <QCoreApplication>
#include <QTimer>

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
    if (argc > 3 && std::string(argv[2]) == "--lock") {
        lock = argv[3];
        next = 4;
    }
    const bool serve = next < argc && std::string(argv[next]) == "--serve";
    if (serve) ++next;
    SingleInstance::Request request;
    for (int i = next; i < argc; ++i) request.urls.emplace_back(argv[i]);
    SingleInstance instance(argv[1]);
    SingleInstance::Handler handler;
    if (serve) handler = [](const SingleInstance::Request&) { QCoreApplication::exit(3); };
    const auto role = lock ? instance.startOwning(*lock, request, handler) : instance.start(request, handler);
    switch (role) {
    case SingleInstance::Role::secondary:
        return 0;
    case SingleInstance::Role::primary:
        if (instance.ownsLock()) std::puts("holds the lock");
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

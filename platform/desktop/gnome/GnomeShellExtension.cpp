// Speaks to Brisko Desktop's GNOME Shell extension and to the shell's extension manager over the
// session bus without waiting for either: the focused window comes from the extension's signal
// (addressed to this app alone) and from calls whose replies arrive as events, and what the shell
// says of the extension is kept for the reason shown when it does not answer.
#include "platform/desktop/gnome/GnomeShellExtension.hpp"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QObject>
#include <QVariantMap>

#include "platform/base/Log.hpp"
#include "platform/base/Text.hpp"
#include "platform/desktop/gnome/GnomeShellWindow.hpp"

namespace brisko::platform {

namespace {

const QString kShellService = QStringLiteral("org.gnome.Shell");
const QString kShellPath = QStringLiteral("/org/gnome/Shell");
const QString kExtensionsInterface = QStringLiteral("org.gnome.Shell.Extensions");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kUserExtensionsEnabled = QStringLiteral("UserExtensionsEnabled");

// The states GetExtensionInfo reports (GNOME 45 renamed 1 and 2 ACTIVE and INACTIVE; 46 added 7, 8).
enum ExtensionState {
    kEnabled = 1,
    kDisabled = 2,
    kError = 3,
    kOutOfDate = 4,
    kDownloading = 5,
    kInitialized = 6,
    kDeactivating = 7,
    kActivating = 8,
};

QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The one dictionary a reply carries, none when it carries anything else.
std::optional<QVariantMap> dictionaryReply(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
    const QVariant& argument = reply.arguments().at(0);
    if (argument.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
    const auto dictionary = argument.value<QDBusArgument>();
    if (dictionary.currentSignature() != QStringLiteral("a{sv}")) return std::nullopt;
    return qdbus_cast<QVariantMap>(dictionary);
}

// A call that went unanswered says nothing about the shell's state; any other error is its answer.
bool unanswered(const QDBusMessage& reply) {
    const QString name = reply.errorName();
    return name == QStringLiteral("org.freedesktop.DBus.Error.NoReply") ||
           name == QStringLiteral("org.freedesktop.DBus.Error.Timeout");
}

}  // namespace

struct GnomeShellExtension::Impl : public QObject {
    Q_OBJECT

public:
    explicit Impl(Options o)
        : options(std::move(o)), bus(QDBusConnection::sessionBus()),
          watcher(kShellService, bus, QDBusServiceWatcher::WatchForOwnerChange),
          appNameWatcher(qs(kAppBusName), bus, QDBusServiceWatcher::WatchForOwnerChange) {
        if (!bus.isConnected()) return;
        connect(&watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &Impl::shellOwnerChanged);
        connect(&appNameWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString&, const QString& newOwner) {
                    ownsAppName = newOwner == bus.baseService();
                });
        // The signal is taken only from the shell's connection (Qt matches the sender with the owner
        // of org.gnome.Shell), so no other program can plant a window through it.
        bus.connect(kShellService, qs(kObjectPath), qs(kInterface), QStringLiteral("FocusedWindowChanged"), this,
                    SLOT(focusedWindowChanged(QVariantMap)));
        bus.connect(kShellService, kShellPath, kExtensionsInterface, QStringLiteral("ExtensionStateChanged"), this,
                    SLOT(extensionStateChanged(QString, QVariantMap)));
        bus.connect(kShellService, kShellPath, kPropertiesInterface, QStringLiteral("PropertiesChanged"), this,
                    SLOT(shellPropertiesChanged(QString, QVariantMap, QStringList)));
        // The extension serves the owner of the app's name alone, and tells it the focused window as
        // soon as it sees the name taken. Held by another process, the name comes to the app when that
        // one lets it go.
        const auto taken = bus.interface()->registerService(qs(kAppBusName), QDBusConnectionInterface::QueueService,
                                                            QDBusConnectionInterface::DontAllowReplacement);
        ownsAppName = taken.isValid() && taken.value() == QDBusConnectionInterface::ServiceRegistered;
        if (!ownsAppName)
            log(LogLevel::warning, "platform",
                "[Accessibility] another process owns " + std::string(kAppBusName) + " on the session bus");
        query();
        askAboutExtension();
    }

    Options options;
    QDBusConnection bus;
    QDBusServiceWatcher watcher;
    QDBusServiceWatcher appNameWatcher;
    bool ownsAppName = false;

    // What the extension last told.
    bool answering = false;
    std::optional<Window> window;
    bool queryInFlight = false;
    // Counts the shell's comings and goings: a reply from a shell that has gone since is dropped.
    std::uint64_t shellGeneration = 0;

    // What the shell last said of the extension, for the reason.
    enum class ShellAnswer { none, answered, failed };
    ShellAnswer shellAnswer = ShellAnswer::none;
    std::string shellError;
    QVariantMap extensionInfo;
    std::optional<bool> userExtensionsEnabled;
    bool askingAboutExtension = false;

    // Calls the shell; `onReply` runs with the reply (or the error) when it comes, unless the shell
    // has gone since.
    template <class OnReply>
    void callShell(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments,
                   OnReply onReply) {
        auto message = QDBusMessage::createMethodCall(kShellService, path, interface, method);
        message.setArguments(arguments);
        auto* pending =
            new QDBusPendingCallWatcher(bus.asyncCall(message, static_cast<int>(options.callTimeout.count())), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this,
                [this, pending, generation = shellGeneration, onReply = std::move(onReply)] {
                    pending->deleteLater();
                    if (generation == shellGeneration) onReply(pending->reply());
                });
    }

    // Asks the extension for the focused window, unless a question is still open.
    void query() {
        if (queryInFlight || !bus.isConnected()) return;
        queryInFlight = true;
        callShell(qs(kObjectPath), qs(kInterface), QStringLiteral("GetFocusedWindow"), {},
                  [this](const QDBusMessage& reply) {
                      queryInFlight = false;
                      if (auto map = dictionaryReply(reply)) {
                          tell(*map);
                      } else if (!unanswered(reply)) {
                          forget();
                      }
                  });
    }

    // Asks the shell about the extension and whether extensions are switched on, unless asked already.
    void askAboutExtension() {
        if (askingAboutExtension || !bus.isConnected()) return;
        askingAboutExtension = true;
        callShell(kShellPath, kExtensionsInterface, QStringLiteral("GetExtensionInfo"), {qs(options.uuid)},
                  [this](const QDBusMessage& reply) {
                      askingAboutExtension = false;
                      if (auto map = dictionaryReply(reply)) {
                          shellAnswer = ShellAnswer::answered;
                          extensionInfo = *map;
                      } else {
                          shellAnswer = ShellAnswer::failed;
                          shellError = sanitizeUTF8(reply.errorMessage().toStdString());
                      }
                  });
        callShell(kShellPath, kPropertiesInterface, QStringLiteral("Get"),
                  {kExtensionsInterface, kUserExtensionsEnabled}, [this](const QDBusMessage& reply) {
                      if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 1)
                          userExtensionsEnabled = qdbus_cast<QDBusVariant>(reply.arguments().at(0)).variant().toBool();
                  });
    }

    void tell(const QVariantMap& description) {
        answering = true;
        window = description.isEmpty() ? std::nullopt : std::optional(gnomeShellWindowFrom(description));
    }

    void forget() {
        answering = false;
        window.reset();
    }

    int extensionState() const { return static_cast<int>(extensionInfo.value(QStringLiteral("state")).toDouble()); }

    std::string reason() const;

public slots:
    void focusedWindowChanged(const QVariantMap& description) { tell(description); }

    void extensionStateChanged(const QString& uuid, const QVariantMap& info) {
        if (uuid != qs(options.uuid)) return;
        shellAnswer = ShellAnswer::answered;
        extensionInfo = info;
        // Turned on, the extension tells the app the focused window by itself.
        if (extensionState() != kEnabled) forget();
    }

    void shellPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
        if (interface != kExtensionsInterface || !changed.contains(kUserExtensionsEnabled)) return;
        userExtensionsEnabled = changed.value(kUserExtensionsEnabled).toBool();
    }

    void shellOwnerChanged(const QString&, const QString&, const QString& newOwner) {
        ++shellGeneration;
        queryInFlight = askingAboutExtension = false;
        forget();
        shellAnswer = ShellAnswer::none;
        extensionInfo.clear();
        userExtensionsEnabled.reset();
        if (newOwner.isEmpty()) return;
        query();
        askAboutExtension();
    }
};

std::string GnomeShellExtension::Impl::reason() const {
    const std::string uuid = options.uuid;
    const std::string enableHow =
        "press 許可する, turn it on in the Extensions app, or run \"gnome-extensions enable " + uuid + "\"";
    if (!bus.isConnected())
        return "No D-Bus session bus answers, so GNOME Shell cannot tell which window has the focus.";
    if (answering) return {};
    if (!ownsAppName)
        return "Another process owns " + std::string(kAppBusName) +
               " on the session bus, so the Brisko Desktop extension tells that process, not this app, which window "
               "has the focus: quit it (the app takes the name over then).";
    switch (shellAnswer) {
    case ShellAnswer::none:
        return "GNOME Shell has not answered yet, so the focused window cannot be read.";
    case ShellAnswer::failed:
        return "GNOME Shell does not answer on the session bus (" + shellError +
               "), so the focused window cannot be read.";
    case ShellAnswer::answered:
        break;
    }
    if (extensionInfo.isEmpty())
        return "GNOME Shell has no Brisko Desktop extension (" + uuid +
               "), which tells the app which window has the focus: install the brisko-desktop package, then log "
               "out and in again (on Wayland, GNOME Shell finds a newly installed extension only at login).";
    if (userExtensionsEnabled == false)
        return "Extensions are switched off in GNOME Shell, so the Brisko Desktop extension (" + uuid +
               ") cannot tell the app which window has the focus: switch extensions on in the Extensions app, "
               "then press 許可する.";
    const std::string error = sanitizeUTF8(extensionInfo.value(QStringLiteral("error")).toString().toStdString());
    switch (extensionState()) {
    case kError:
        return "The Brisko Desktop extension (" + uuid + ") failed in GNOME Shell" +
               (error.empty() ? std::string() : ": " + error) +
               ". Log out and in again; if it fails again, reinstall the brisko-desktop package.";
    case kOutOfDate:
        return "The Brisko Desktop extension (" + uuid +
               ") installed is not made for this GNOME Shell: reinstall the brisko-desktop package, then log out and "
               "in again.";
    case kDisabled:
    case kInitialized:
    case kDeactivating:
        return "The Brisko Desktop extension (" + uuid +
               "), which tells the app which window has the focus, is turned off: " + enableHow + ".";
    default:
        return "The Brisko Desktop extension (" + uuid +
               ") is turned on but does not answer yet; if this lasts, log out and in again.";
    }
}

GnomeShellExtension::GnomeShellExtension() : GnomeShellExtension(Options{}) {}

GnomeShellExtension::GnomeShellExtension(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

GnomeShellExtension::~GnomeShellExtension() = default;

std::optional<GnomeShellExtension::Window> GnomeShellExtension::focusedWindow() {
    if (!isAnswering()) return std::nullopt;
    return impl_->window;
}

bool GnomeShellExtension::isAnswering() {
    if (!impl_->answering) impl_->query();
    return impl_->answering;
}

void GnomeShellExtension::waitUntilSettled(std::chrono::milliseconds timeout) {
    const QDeadlineTimer deadline(timeout.count());
    while (impl_->queryInFlight && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents, 20);
}

std::string GnomeShellExtension::unavailableReason() {
    if (isAnswering()) return {};
    impl_->askAboutExtension();
    return impl_->reason();
}

bool GnomeShellExtension::enable() {
    if (isAnswering()) return true;
    if (!impl_->bus.isConnected()) {
        log(LogLevel::warning, "platform", "[Accessibility] " + impl_->reason());
        return false;
    }
    auto* impl = impl_.get();
    impl->callShell(kShellPath, kExtensionsInterface, QStringLiteral("EnableExtension"), {qs(impl->options.uuid)},
                    [impl](const QDBusMessage& reply) {
                        const bool accepted = reply.type() == QDBusMessage::ReplyMessage &&
                                              reply.arguments().size() == 1 && reply.arguments().at(0).toBool();
                        // The shell reports the extension's new state before it replies.
                        const bool turnedOn = accepted && impl->ownsAppName && impl->userExtensionsEnabled != false &&
                                              (impl->extensionState() == kEnabled || impl->answering);
                        if (turnedOn) {
                            log(LogLevel::notice, "platform",
                                "[Accessibility] turned on the GNOME Shell extension " + impl->options.uuid);
                            return;
                        }
                        if (reply.type() != QDBusMessage::ReplyMessage) {
                            impl->shellAnswer = Impl::ShellAnswer::failed;
                            impl->shellError = sanitizeUTF8(reply.errorMessage().toStdString());
                        }
                        log(LogLevel::warning, "platform", "[Accessibility] " + impl->reason());
                    });
    return false;
}

}  // namespace brisko::platform

#include "GnomeShellExtension.moc"

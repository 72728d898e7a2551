// Fuzzes the reading of the GNOME Shell extension's reports: the a{sv} dictionary of its
// FocusedWindowChanged signal and GetFocusedWindow reply, which Qt hands over with each value as the
// type the bus carried. The input holds one entry a line, "<key>=<type><value>": type s (text), x, t,
// i, u, n, q, y (integers), d (a double, nan and inf included), b (true or false), ay (bytes), as
// (texts split at ","), o or g (a path or signature); "*<count> " before a text repeats it, so that
// texts around the 64 KiB cut are reached.
#include <QByteArray>
#include <QDBusObjectPath>
#include <QDBusSignature>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "platform/base/Text.hpp"
#include "platform/desktop/gnome/GnomeShellWindow.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko::platform;
using brisko::fuzzing::require;

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string repeated(std::string_view value) {
    if (!value.starts_with('*')) return std::string(value);
    const auto space = value.find(' ');
    const auto count = std::strtoul(std::string(value.substr(1, space - 1)).c_str(), nullptr, 10);
    const auto text = space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
    std::string out;
    for (unsigned long i = 0; i < std::min(count, 70000UL) && out.size() < 140000; ++i) out += text;
    return out;
}

// A D-Bus integer of type T written in C's notation (strtoll's or strtoull's, wrapping as the cast does).
template <class T> QVariant integer(std::string_view digits) {
    const std::string text(digits);
    if constexpr (std::is_signed_v<T>)
        return QVariant::fromValue(static_cast<T>(std::strtoll(text.c_str(), nullptr, 0)));
    return QVariant::fromValue(static_cast<T>(std::strtoull(text.c_str(), nullptr, 0)));
}

QVariant valueFrom(std::string_view typed) {
    if (typed.empty()) return QString();
    if (typed.starts_with("ay")) return QByteArray(typed.data() + 2, static_cast<qsizetype>(typed.size() - 2));
    if (typed.starts_with("as")) return qs(repeated(typed.substr(2))).split(QLatin1Char(','));
    const auto rest = typed.substr(1);
    switch (typed.front()) {
    case 'x':
        return integer<qlonglong>(rest);
    case 't':
        return integer<qulonglong>(rest);
    case 'i':
        return integer<int>(rest);
    case 'u':
        return integer<uint>(rest);
    case 'n':
        return integer<short>(rest);
    case 'q':
        return integer<ushort>(rest);
    case 'y':
        return integer<uchar>(rest);
    case 'd':
        return QVariant::fromValue(std::strtod(std::string(rest).c_str(), nullptr));
    case 'b':
        return QVariant::fromValue(rest == "true");
    case 'o':
        return QVariant::fromValue(QDBusObjectPath(qs(rest)));
    case 'g':
        return QVariant::fromValue(QDBusSignature(qs(rest)));
    default:
        return qs(repeated(rest));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Qt warns of each path or signature the bus would never have carried; the run need not hear it.
    static const auto quiet = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    (void)quiet;
    QVariantMap description;
    auto input = brisko::fuzzing::asText(data, size);
    while (!input.empty()) {
        const auto end = input.find('\n');
        const auto line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        description.insert(qs(line.substr(0, equals)), valueFrom(line.substr(equals + 1)));
    }
    const auto window = gnomeShellWindowFrom(description);
    for (const auto* field : {&window.wmClass, &window.wmClassInstance, &window.title}) {
        if (!*field) continue;
        require(!(*field)->empty() && isValidUTF8(**field), "a window's texts are valid UTF-8, not empty");
        require((*field)->size() <= 65536 + 2, "a window's text is cut at 64 KiB, a cut code point replaced once");
    }
    require(window.pid >= 0, "a window's pid is 0 or a process id");
    return 0;
}

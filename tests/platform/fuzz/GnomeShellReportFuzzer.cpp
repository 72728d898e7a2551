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

QVariant valueFrom(std::string_view typed) {
    if (typed.empty()) return QString();
    const auto number = [&] { return std::string(typed.substr(1)); };
    if (typed.starts_with("ay")) return QByteArray(typed.data() + 2, static_cast<qsizetype>(typed.size() - 2));
    if (typed.starts_with("as")) return qs(repeated(typed.substr(2))).split(QLatin1Char(','));
    switch (typed.front()) {
    case 'x': return QVariant::fromValue(static_cast<qlonglong>(std::strtoll(number().c_str(), nullptr, 0)));
    case 't': return QVariant::fromValue(static_cast<qulonglong>(std::strtoull(number().c_str(), nullptr, 0)));
    case 'i': return QVariant::fromValue(static_cast<int>(std::strtol(number().c_str(), nullptr, 0)));
    case 'u': return QVariant::fromValue(static_cast<uint>(std::strtoul(number().c_str(), nullptr, 0)));
    case 'n': return QVariant::fromValue(static_cast<short>(std::strtol(number().c_str(), nullptr, 0)));
    case 'q': return QVariant::fromValue(static_cast<ushort>(std::strtoul(number().c_str(), nullptr, 0)));
    case 'y': return QVariant::fromValue(static_cast<uchar>(std::strtoul(number().c_str(), nullptr, 0)));
    case 'd': return QVariant::fromValue(std::strtod(number().c_str(), nullptr));
    case 'b': return QVariant::fromValue(typed.substr(1) == "true");
    case 'o': return QVariant::fromValue(QDBusObjectPath(qs(typed.substr(1))));
    case 'g': return QVariant::fromValue(QDBusSignature(qs(typed.substr(1))));
    default: return qs(repeated(typed.substr(1)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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

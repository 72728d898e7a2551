// Reads the facts of the active window that our KWin script sends.
#include "platform/desktop/kde/KWinWindowFacts.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

#include "platform/base/Text.hpp"

namespace brisko::platform {

namespace {

std::string utf8(const QJsonValue& value) {
    return sanitizeUTF8(value.toString().toUtf8().toStdString());
}

// The script sends a JavaScript number: a process id is a whole number above 0 that fits the id's
// type, anything else names no process.
std::int64_t processID(const QJsonValue& value) {
    const double number = value.toDouble();
    if (!(number >= 1 && number < 0x1p63) || std::trunc(number) != number) return 0;
    return static_cast<std::int64_t>(number);
}

}  // namespace

std::optional<KWinWindow> kwinWindowFromFacts(const QString& facts) {
    const auto document = QJsonDocument::fromJson(facts.toUtf8());
    if (!document.isObject()) return std::nullopt;
    const auto object = document.object();
    return KWinWindow{utf8(object.value(QStringLiteral("resourceClass"))),
                      utf8(object.value(QStringLiteral("resourceName"))), utf8(object.value(QStringLiteral("caption"))),
                      processID(object.value(QStringLiteral("pid")))};
}

}  // namespace brisko::platform

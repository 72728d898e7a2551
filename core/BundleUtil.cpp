// Bundle look-ups over the app's resources folder and information dictionary.
#include "core/BundleUtil.hpp"

#include "core/AppEnvironmentUtil.hpp"
#include "platform/storage/Bundle.hpp"

namespace brisko::core {

// The same main bundle fills both positions, so any loop over this list visits that one bundle
// twice.
BundleUtil::Bundles BundleUtil::relevantBundles() {
    auto main = platform::Bundle::main();
    return {main, main};
}

std::optional<std::string> BundleUtil::optionsDictionaryPathWithResourceName(std::string_view name,
                                                                             std::string_view type,
                                                                             const Bundles& bundles) {
    // Bundles are tried in list order and null entries are skipped, so the first bundle whose
    // pathForResource finds "<name>.<type>" decides the result.
    for (const auto& bundle : bundles) {
        if (!bundle) continue;
        if (auto path = bundle->pathForResource(name, type)) return path->string();
    }
    return std::nullopt;
}

std::vector<std::string> BundleUtil::relevantURLSchemes() {
    std::vector<std::string> schemes;
    for (const auto& bundle : relevantBundles()) {
        // A bundle without this info key, or with a non-array value, adds nothing; URL-type
        // entries without a scheme array and scheme items that are not strings are also dropped
        // without notice.
        const auto* types = bundle->objectForInfoDictionaryKey(kBundleURLTypesKey);
        if (!types || !types->array()) continue;
        for (const auto& entry : *types->array()) {
            const auto* list = entry.find(kBundleURLSchemesKey);
            if (!list || !list->array()) continue;
            for (const auto& scheme : *list->array()) {
                if (scheme.string()) schemes.push_back(*scheme.string());
            }
        }
    }
    return schemes;
}

bool BundleUtil::hasBundleIdentifierPrefix(std::string_view identifier, const Bundles& bundles) {
    for (const auto& bundle : bundles) {
        if (!bundle) continue;
        auto own = bundle->bundleIdentifier();
        if (!own) continue;
        if (*own == identifier) return true;
        // The comparison after dropping the last dotted part (own "com.a.app.ext" against
        // "com.a.app") runs only when isAppExtension is true, and it always returns false here.
        if (AppEnvironmentUtil::isAppExtension() && bundleIdentifierByRemovingLastPartFrom(*own) == identifier) {
            return true;
        }
    }
    return false;
}

// The cut is made at the last dot, so "com.a.b" gives "com.a" and "com.a." gives "com.a". An
// identifier with no dot gives an empty string.
std::string BundleUtil::bundleIdentifierByRemovingLastPartFrom(std::string_view identifier) {
    auto dot = identifier.rfind('.');
    if (dot == std::string_view::npos) return {};
    return std::string(identifier.substr(0, dot));
}

}  // namespace brisko::core

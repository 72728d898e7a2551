// The e-mail provider: its identifier and the factories of its credentials.
#pragma once

#include <memory>
#include <string>

#include "auth/providers/AuthProviderID.hpp"
#include "auth/providers/EmailAuthCredential.hpp"

namespace brisko::auth {

// Used only through its class-level members, which build shared credentials from the caller's
// strings.
class EmailAuthProvider {
public:
    static constexpr std::string_view id = kEmailProviderID;

    // The address and password are moved in unchanged, with no check of emptiness or form; the
    // password is wrapped in EmailAuthCredential::Password.
    static std::shared_ptr<EmailAuthCredential> credential(std::string email, std::string password) {
        return std::make_shared<EmailAuthCredential>(std::move(email),
                                                     EmailAuthCredential::Password{std::move(password)});
    }
    // The link goes in the Link wrapper instead of Password, so the credential's type tells a link
    // sign-in from a password one.
    static std::shared_ptr<EmailAuthCredential> credentialWithLink(std::string email, std::string link) {
        return std::make_shared<EmailAuthCredential>(std::move(email), EmailAuthCredential::Link{std::move(link)});
    }
};

}  // namespace brisko::auth

/*
 * Loads and saves the sign-in record through the shell's credential functions and keeps the last
 * e-mail in a sealed file of its own beside it. Both public calls hold the mutex across their file
 * work, so a read never falls between the two writes of a save.
 */
#include "nativehost/login/remembered_login.h"

#include <fstream>
#include <system_error>

#include "desktop_common/durable_file.h"

namespace nativehost {
namespace {

constexpr std::string_view kLastEmailFile = "last-email.dpapi";

}  // namespace

RememberedLogin::RememberedLogin(std::filesystem::path folder) : store_(std::move(folder)) {}

// Called with mu_ held, so it must not lock again. Every failure gives "", which leaves the rest
// of the record usable.
std::string RememberedLogin::last_email() {
  const auto path = store_.dir / kLastEmailFile;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // The size is checked before the buffer is allocated, so an oversized file is never read.
  if (ec || size == 0 || size > shell::kMaxStoredRecord) return "";
  std::ifstream in(path, std::ios::binary);
  std::string sealed(size, '\0');
  if (!in.read(sealed.data(), static_cast<std::streamsize>(size))) return "";
  auto plain = shell::protect_credential_bytes(sealed, false);
  if (!plain) return "";
  // The e-mail passes the same rules as when it was stored; anything else is no e-mail.
  auto check = shell::normalize_login_credentials(
      nlohmann::json{{"email", *plain}, {"method", "email"}, {"password", "-"}});
  return check ? check->email : "";
}

Reply RememberedLogin::get() {
  std::lock_guard lock(mu_);
  auto record = shell::load_login_credentials(store_);
  if (!record) return std::unexpected(record.error());
  if (!*record) return nlohmann::json(nullptr);
  auto out = (*record)->to_json();
  // An e-mail record already holds the latest address; only a phone record needs the separate
  // file.
  out["lastEmail"] = (*record)->method == "email" ? (*record)->email : last_email();
  return out;
}

Reply RememberedLogin::save(const nlohmann::json& args) {
  if (!args.is_array() || args.empty()) return std::unexpected<std::string>("INVALID_CREDENTIALS");
  auto record = shell::normalize_login_credentials(args[0]);
  if (!record) return std::unexpected(record.error());
  // A phone sign-in keeps nothing of an e-mail.
  auto value = record->to_json();
  if (record->method == "phone") value["email"] = "";
  std::lock_guard lock(mu_);
  if (auto saved = shell::save_login_credentials(store_, value); !saved) {
    return std::unexpected(saved.error());
  }
  // A phone sign-in skips this and so leaves the earlier address in place.
  if (record->method == "email") {
    auto sealed = shell::protect_credential_bytes(record->email, true);
    if (!sealed || !shell::write_file_durably(store_.dir / kLastEmailFile, *sealed)) {
      return std::unexpected<std::string>("CREDENTIAL_WRITE_FAILED");
    }
  }
  return nlohmann::json(nullptr);
}

}  // namespace nativehost

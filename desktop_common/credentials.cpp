/*
 * Turns untrusted JSON into a checked login record and keeps that record encrypted for the current
 * user in one file. Saving normalizes the value, serializes and seals it, then writes a pending
 * file that is renamed over the record; loading runs the same path backwards and normalizes again,
 * so both directions obey one set of rules. The store's lock covers the folder work of both.
 * Loading reports a missing, oversized, undecryptable or malformed record as no record, and keeps
 * errors for the lock and for file access.
 */
#include "desktop_common/credentials.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "desktop_common/durable_file.h"
#include "desktop_common/user_protection.h"

namespace shell {
namespace {

using nlohmann::json;

constexpr std::string_view kRecordFile = "login.dpapi";
constexpr std::string_view kPendingFile = "login.pending";

// Decodes one character of valid UTF-8 at `i`; answers the code point and moves `i` past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // Needs `i` inside `s`. The lead byte gives the number of continuation bytes, and the mask keeps
  // its payload bits. For E2 80 83, extra is 2, E2 & 0F gives 2, and two shifts by six bits give
  // 0x80 and then 0x2003, which is_unicode_space accepts.
  auto b = static_cast<unsigned char>(s[i]);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
  ++i;
  for (int k = 0; k < extra && i < s.size(); ++k, ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  return cp;
}

// The zero-width space U+200B lies just past the 0x2000 to 0x200A range, so trimming leaves it in
// place.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::unexpected<ErrorCode> invalid() { return refuse("INVALID_CREDENTIALS"); }

}  // namespace

// normalize_login_credentials looks up these same keys on load; a key renamed on one side only
// would lose that field or get stored records refused.
json LoginCredentials::to_json() const {
  return json{{"email", email}, {"method", method}, {"password", password}, {"phone", phone}};
}

std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char b : utf8) {
    // Continuation bytes add nothing, so each character is counted at its lead byte; leads from
    // 0xF0 on start four-byte characters, which need a surrogate pair.
    if ((b & 0xC0) == 0x80) continue;
    units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The result is a view into the argument's bytes, so it must not outlive them.
std::string_view trim_unicode_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!is_unicode_space(next_code_point(s, next))) break;
    start = next;
  }
  s.remove_prefix(start);
  // From the end: step back over continuation bytes to the start of the last character.
  while (!s.empty()) {
    std::size_t begin = s.size() - 1;
    while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    std::size_t i = begin;
    if (!is_unicode_space(next_code_point(s, i))) break;
    s.remove_suffix(s.size() - begin);
  }
  return s;
}

bool is_mobile_number(std::string_view p) {
  return p.size() == 11 && std::ranges::all_of(p, [](char c) { return c >= '0' && c <= '9'; }) &&
         p[0] == '1' && p[1] >= '3';
}

std::expected<std::string, ErrorCode> protect_credential_bytes(std::string_view bytes,
                                                               bool protect) {
  // The same limits hold in both directions, so an empty record file is refused here before any
  // decryption.
  if (bytes.empty() || bytes.size() > kMaxProtectedInput) return refuse("INVALID_CREDENTIAL_SIZE");
  auto out = protect ? protect_for_user(bytes, kCredentialEntropy)
                     : unprotect_for_user(bytes, kCredentialEntropy);
  if (!out) return refuse("CREDENTIAL_PROTECTION_FAILED");
  return std::move(*out);
}

std::optional<std::string> unprotect_optional(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  auto plain = protect_credential_bytes(*bytes, false);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

std::expected<LoginCredentials, ErrorCode> normalize_login_credentials(const json& v) {
  if (!v.is_object()) return invalid();
  auto email = v.find("email");
  auto password = v.find("password");
  if (email == v.end() || !email->is_string() || password == v.end() || !password->is_string()) {
    return invalid();
  }
  LoginCredentials c;
  c.method = "email";
  if (auto m = v.find("method"); m != v.end()) {
    if (!m->is_string()) return invalid();
    c.method = m->get<std::string>();
  }
  if (auto p = v.find("phone"); p != v.end()) {
    if (!p->is_string()) return invalid();
    c.phone = p->get<std::string>();
  }
  const auto& raw_email = email->get_ref<const std::string&>();
  c.password = password->get<std::string>();
  // The email is measured before trimming, so padding counts: 318 ASCII characters plus three
  // spaces make 321 units and are refused.
  if (utf16_units(raw_email) > kMaxEmailUnits || utf16_units(c.password) > kMaxPasswordUnits) {
    return invalid();
  }
  // A phone number that is present must be valid even when the method is "email".
  if (!c.phone.empty() && !is_mobile_number(c.phone)) return invalid();
  c.email = std::string(trim_unicode_space(raw_email));
  if (c.method == "phone") {
    // A phone login must not carry a password, while its email may be empty.
    if (!c.password.empty() || c.phone.empty()) return invalid();
  } else if (c.method == "email") {
    if (c.email.empty() || c.password.empty()) return invalid();
  } else {
    return invalid();
  }
  return c;
}

std::expected<std::optional<LoginCredentials>, ErrorCode> load_login_credentials(
    CredentialStore& store) {
  auto guard = store.lock.lock();
  if (!guard) return refuse("CREDENTIAL_STORE_UNAVAILABLE");
  const auto path = store.dir / kRecordFile;
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // Checked before `ec`, because a missing file may set the error code too, and that is the normal
  // state before the first save.
  if (st.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (ec) return refuse("CREDENTIAL_READ_FAILED");
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return refuse("CREDENTIAL_READ_FAILED");
  if (size > kMaxStoredRecord) return std::nullopt;

  std::ifstream in(path, std::ios::binary);
  if (!in) return refuse("CREDENTIAL_READ_FAILED");
  // A file that grew since it was measured is cut at one byte past the limit and refused.
  std::string bytes(kMaxStoredRecord + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Reaching the end early sets the fail and eof bits but not the bad bit, so a short read is
  // expected here and gcount gives the real length.
  if (in.bad()) return refuse("CREDENTIAL_READ_FAILED");
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxStoredRecord) return std::nullopt;

  auto plain = protect_credential_bytes(bytes, false);
  if (!plain) return std::nullopt;
  auto parsed = json::parse(*plain, nullptr, false);
  // The parsed value holds its own copies of the strings, so the decrypted text can be overwritten
  // before the result is checked.
  std::fill(plain->begin(), plain->end(), '\0');
  if (parsed.is_discarded()) return std::nullopt;
  auto record = normalize_login_credentials(parsed);
  if (!record) return std::nullopt;
  return std::optional<LoginCredentials>(std::move(*record));
}

std::expected<void, ErrorCode> save_login_credentials(CredentialStore& store, const json& value) {
  auto record = normalize_login_credentials(value);
  if (!record) return std::unexpected(record.error());
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8, which callers see as invalid credentials.
    text = record->to_json().dump();
  } catch (const json::exception&) {
    return invalid();
  }
  auto sealed = protect_credential_bytes(text, true);
  std::fill(text.begin(), text.end(), '\0');
  if (!sealed) return std::unexpected(sealed.error());

  // Taken only now, since everything above works on local data; from here on the fixed pending
  // name must have one writer at a time.
  auto guard = store.lock.lock();
  if (!guard) return refuse("CREDENTIAL_STORE_UNAVAILABLE");
  std::error_code ec;
  std::filesystem::create_directories(store.dir, ec);
  if (ec) return refuse("CREDENTIAL_WRITE_FAILED");
  const auto pending = store.dir / kPendingFile;
  if (!write_private_file(pending, *sealed)) return refuse("CREDENTIAL_WRITE_FAILED");
  // Both names are in the same folder, so the rename swaps the record whole, and a failure before
  // this point leaves the previous one in place.
  std::filesystem::rename(pending, store.dir / kRecordFile, ec);
  if (ec || !sync_folder(store.dir)) return refuse("CREDENTIAL_WRITE_FAILED");
  return {};
}

}  // namespace shell

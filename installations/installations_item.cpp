/*
 * Converts an installation record between its in-memory form, its archive and the service's JSON
 * replies, and makes new identifiers. For storage an item becomes a stored item, which becomes a
 * tagged map; reading goes back the same way and checks the class tag first. Replies are parsed to
 * a dictionary, their required strings are pulled out, and a relative lifetime is added to the
 * caller's date to give an absolute expiry. Mistyped optional strings read as absent, while a
 * wrong class or a missing required reply field ends in an error.
 */
#include "installations/installations_item.h"

#include <charconv>
#include <cmath>

#include "core/logger.h"
#include "installations/installations_error_util.h"
#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "platform/foundation/format.h"
#include "platform/foundation/json.h"
#include "platform/foundation/uuid.h"

namespace {

std::optional<std::string> optionalString(const platform::Value& value) {
  if (const auto* text = value.stringIf()) return *text;
  return std::nullopt;
}

// An absent string leaves its key out instead of storing a null.
void setIfPresent(platform::Value& object, const char* key, const std::optional<std::string>& s) {
  if (s) object.set(key, *s);
}

// Archives written by a newer coder still decode; some of their data may be lost.
void checkStorageVersion(const platform::Value& object, int64_t current, const char* code,
                         const char* format) {
  // A missing or non-integer version reads as 0. A newer version gives just a warning, and
  // decoding goes on with the fields known here.
  const int64_t version = object["storageVersion"].isInt() ? *object["storageVersion"].intIf() : 0;
  if (version > current) {
    RZRLogWarning(kRZRLoggerInstallations, code, format, static_cast<long>(version),
                  static_cast<long>(current));
  }
}

platform::Error notAnArchive(const char* className) {
  return RZRInstallationsErrorUtil::installationsErrorWithCode(
      RZRInstallationsErrorCodeUnknown,
      platform::format("The archived object is not a %@.", className), std::nullopt);
}

}  // namespace

// ---------------------------------------------------------------------------- auth token

platform::Value RZRInstallationsStoredAuthToken::archivedObject() const {
  // The "$class" entry is what fromArchivedObject tests first, so both sides must use the same
  // constant.
  platform::Value object{{"$class", kRZRInstallationsStoredAuthTokenClass},
                         {"status", static_cast<int64_t>(status)},
                         {"storageVersion", kRZRInstallationsStoredAuthTokenStorageVersion}};
  setIfPresent(object, "token", token);
  if (expirationDate) object.set("expirationDate", *expirationDate);
  return object;
}

// Fails for a non-map or a wrong class tag. Past that, damaged fields do not fail the decoding:
// the status falls back to 0, and the token and date stay unset.
platform::Result<RZRInstallationsStoredAuthToken>
RZRInstallationsStoredAuthToken::fromArchivedObject(const platform::Value& object) {
  if (!object.isMap() || object["$class"].asString() != kRZRInstallationsStoredAuthTokenClass) {
    return notAnArchive(kRZRInstallationsStoredAuthTokenClass);
  }
  checkStorageVersion(object, kRZRInstallationsStoredAuthTokenStorageVersion, "I-INS004000",
                      "RZRInstallationsStoredAuthToken was encoded by a newer coder version %ld. "
                      "Current coder version is %ld. Some auth token data may be lost.");
  RZRInstallationsStoredAuthToken token;
  token.status = object["status"].isInt() ? static_cast<long>(*object["status"].intIf()) : 0;
  token.token = optionalString(object["token"]);
  if (const auto* date = object["expirationDate"].dateIf()) token.expirationDate = *date;
  return token;
}

// ---------------------------------------------------------------------------- stored item

platform::Value RZRInstallationsStoredItem::archivedObject() const {
  platform::Value object{{"$class", kRZRInstallationsStoredItemClass},
                         {"registrationStatus", static_cast<int64_t>(registrationStatus)},
                         {"storageVersion", kRZRInstallationsStoredItemStorageVersion}};
  setIfPresent(object, "rozororuInstallationID", rozororuInstallationID);
  setIfPresent(object, "refreshToken", refreshToken);
  // Nested as a complete archive with its own class and version, so it is decoded and
  // version-checked separately.
  if (authToken) object.set("authToken", authToken->archivedObject());
  setIfPresent(object, "IIDDefaultToken", IIDDefaultToken);
  return object;
}

platform::Result<RZRInstallationsStoredItem> RZRInstallationsStoredItem::fromArchivedObject(
    const platform::Value& object) {
  if (!object.isMap() || object["$class"].asString() != kRZRInstallationsStoredItemClass) {
    return notAnArchive(kRZRInstallationsStoredItemClass);
  }
  checkStorageVersion(object, kRZRInstallationsStoredItemStorageVersion, "I-INS003000",
                      "RZRInstallationsStoredItem was encoded by a newer coder version %ld. "
                      "Current coder version is %ld. Some installation data may be lost.");
  RZRInstallationsStoredItem item;
  item.rozororuInstallationID = optionalString(object["rozororuInstallationID"]);
  item.refreshToken = optionalString(object["refreshToken"]);
  // An absent token is allowed and leaves the field unset, but one that is present and does not
  // decode fails the whole item.
  if (!object["authToken"].isNull()) {
    auto token = RZRInstallationsStoredAuthToken::fromArchivedObject(object["authToken"]);
    if (!token.ok()) return token.error();
    item.authToken = *token;
  }
  const auto& status = object["registrationStatus"];
  item.registrationStatus = status.isInt() ? static_cast<long>(*status.intIf()) : 0;
  item.IIDDefaultToken = optionalString(object["IIDDefaultToken"]);
  return item;
}

// ---------------------------------------------------------------------------- item

RZRInstallationsItem::RZRInstallationsItem(std::string appID, std::string rozororuAppName)
    : appID_(std::move(appID)), rozororuAppName_(std::move(rozororuAppName)) {}

std::string RZRInstallationsItem::identifierWithAppID(const std::string& appID,
                                                      const std::string& appName) {
  return appID + appName;
}

// The app ID and app name stay out of the stored form, so they must be supplied again when an item
// is rebuilt. The auth token is set here even if its own fields are empty, and so gets archived.
RZRInstallationsStoredItem RZRInstallationsItem::storedItem() const {
  RZRInstallationsStoredItem item;
  item.rozororuInstallationID = rozororuInstallationID;
  item.refreshToken = refreshToken;
  item.authToken = authToken;
  item.registrationStatus = registrationStatus;
  item.IIDDefaultToken = IIDDefaultToken;
  return item;
}

// Absent fields overwrite too, so no old value shows through; a missing auth token becomes a
// default one.
void RZRInstallationsItem::updateWithStoredItem(const RZRInstallationsStoredItem& item) {
  rozororuInstallationID = item.rozororuInstallationID;
  refreshToken = item.refreshToken;
  authToken = item.authToken.value_or(RZRInstallationsStoredAuthToken{});
  registrationStatus = item.registrationStatus;
  IIDDefaultToken = item.IIDDefaultToken;
}

// Gathers the problems instead of stopping at the first, so one error names them together. Tokens
// are checked for the registered status alone; an item in another known status needs just its app
// ID, app name and identifier.
platform::Status RZRInstallationsItem::isValid() const {
  std::vector<std::string> problems;
  if (appID_.empty()) problems.push_back("`appID` must not be empty");
  if (rozororuAppName_.empty()) problems.push_back("`rozororuAppName` must not be empty");
  if (!rozororuInstallationID || rozororuInstallationID->empty()) {
    problems.push_back("`rozororuInstallationID` must not be empty");
  }
  if (registrationStatus == RZRInstallationStatusUnknown) {
    problems.push_back("invalid `registrationStatus`");
  }
  if (registrationStatus == RZRInstallationStatusRegistered) {
    // Presence, not length, as the record has always been checked.
    if (!refreshToken) {
      problems.push_back("registered installation must have non-empty `refreshToken`");
    }
    if (!authToken.token) {
      problems.push_back("registered installation must have non-empty `authToken.token`");
    }
    if (!authToken.expirationDate) {
      problems.push_back("registered installation must have non-empty `authToken.expirationDate`");
    }
  }
  if (problems.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < problems.size(); ++i) joined += (i ? ", " : "") + problems[i];
  return RZRInstallationsErrorUtil::installationsErrorWithCode(
      RZRInstallationsErrorCodeUnknown,
      platform::format("RZRInstallationsItem validation errors: %@", joined), std::nullopt);
}

// Yields 22 characters of 6 bits, 132 bits together: the four fixed bits 0111 and the 128 bits of
// a UUID. The fixed bits make the first character c, d, e or f.
std::string RZRInstallationsItem::generateFID() {
  auto random = platform::Env::current().random;
  const auto uuid = platform::UUID::random([&random](uint8_t* out, size_t n) {
    if (random) {
      random->fill(out, n);
    } else {
      platform::crypto::secureRandomBytes(out, n);
    }
  });
  const auto& bytes = uuid.bytes();
  platform::Bytes data;
  data.reserve(17);
  // The low nibble of the last UUID byte is saved here because the cut below drops it: 17 bytes
  // encode to 23 characters and one "=", and stopping at 22 loses the last four data bits and the
  // padding. With bytes[15] at 0x3A this byte is 0x7A.
  data.push_back(static_cast<uint8_t>(0x70 | (bytes[15] & 0x0F)));
  data.insert(data.end(), bytes.begin(), bytes.end());
  return base64URLEncodedStringWithData(data).substr(0, 22);
}

// Keeps the padding, unlike the encoding of the legacy identifier; a caller that wants none has to
// cut it off, as generateFID does.
std::string RZRInstallationsItem::base64URLEncodedStringWithData(const platform::Bytes& data) {
  return platform::crypto::base64Encode(data, platform::crypto::Base64Alphabet::UrlSafe, true);
}

// ---------------------------------------------------------------------------- replies

platform::Result<platform::Value> RZRInstallationsItem::dictionaryFromJSONData(
    const platform::Bytes& data) {
  auto parsed = platform::json::parse(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!parsed.ok()) return RZRInstallationsErrorUtil::JSONSerializationError(parsed.error());
  // Valid JSON with another root, such as an array, is refused as well, with no underlying parse
  // error to pass on.
  if (!parsed->isMap()) return RZRInstallationsErrorUtil::JSONSerializationError(std::nullopt);
  return parsed;
}

// An empty string counts as missing, as do other types and a non-map, so a returned value has at
// least one character.
std::optional<std::string> RZRInstallationsItem::validStringOrNilForKey(
    const std::string& key, const platform::Value& dict) {
  if (!dict.isMap()) return std::nullopt;
  const auto* text = dict[key].stringIf();
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

platform::Result<RZRInstallationsStoredAuthToken> RZRInstallationsItem::authTokenWithJSONDict(
    const platform::Value& dict, platform::Date date) {
  auto token = validStringOrNilForKey("token", dict);
  if (!token) {
    return RZRInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField(
        "authToken.token");
  }
  // The check also covers the size() - 1 below, which would wrap around on an empty string.
  // "604800s" becomes "604800".
  auto expiresIn = validStringOrNilForKey("expiresIn", dict);
  if (!expiresIn) {
    return RZRInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField(
        "authToken.expiresIn");
  }
  // The service writes a number of seconds followed by "s"; the unit is dropped unread.
  const std::string_view number = std::string_view(*expiresIn).substr(0, expiresIn->size() - 1);
  RZRInstallationsStoredAuthToken result;
  result.status = RZRInstallationsAuthTokenStatusTokenPresent;
  result.token = *token;
  // With date at 1000 and "604800s" the expiry is 605800. Text without a leading number counts as
  // 0, which makes the token due at date itself.
  const double expiry = date.secondsSince1970 + installations::leadingDoubleValue(number);
  // A number too large to add up is no expiry the token could reach: due at once.
  result.expirationDate = platform::Date{std::isfinite(expiry) ? expiry : date.secondsSince1970};
  return result;
}

platform::Result<RZRInstallationsStoredAuthToken>
RZRInstallationsItem::authTokenWithGenerateTokenAPIJSONData(const platform::Bytes& data,
                                                            platform::Date date) {
  auto dict = dictionaryFromJSONData(data);
  if (!dict.ok()) return dict.error();
  return authTokenWithJSONDict(*dict, date);
}

// Leaves this item unchanged and builds a new one with its app ID and name. The reply must hold a
// refresh token and an auth token map; a missing piece ends in an error that names the field.
// IIDDefaultToken is not carried over.
platform::Result<RZRInstallationsItem> RZRInstallationsItem::registeredInstallationWithJSONData(
    const platform::Bytes& data, platform::Date date) const {
  auto dict = dictionaryFromJSONData(data);
  if (!dict.ok()) return dict.error();
  auto refreshTokenValue = validStringOrNilForKey("refreshToken", *dict);
  if (!refreshTokenValue) {
    return RZRInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField("refreshToken");
  }
  const platform::Value& authTokenDict = (*dict)["authToken"];
  if (!authTokenDict.isMap()) {
    return RZRInstallationsErrorUtil::FIDRegistrationErrorWithResponseMissingField("authToken");
  }
  auto token = authTokenWithJSONDict(authTokenDict, date);
  if (!token.ok()) return token.error();

  RZRInstallationsItem registered(appID_, rozororuAppName_);
  // The service's identifier wins over the one held here. If neither exists the field is an empty
  // string, which isValid reports.
  registered.rozororuInstallationID =
      validStringOrNilForKey("fid", *dict).value_or(rozororuInstallationID.value_or(""));
  registered.refreshToken = *refreshTokenValue;
  registered.authToken = *token;
  registered.registrationStatus = RZRInstallationStatusRegistered;
  return registered;
}

namespace installations {

// Reads the longest numeric prefix and ignores the rest: "12.5s" gives 12.5 and "abc" gives 0. No
// error is reported, so a caller cannot tell bad text from a real zero.
double leadingDoubleValue(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' ||
                                 text[start] == '\r')) {
    ++start;
  }
  bool negative = false;
  // The sign is taken off by hand, since std::from_chars does not accept a leading plus, and a
  // minus is applied at the end.
  if (start < text.size() && (text[start] == '+' || text[start] == '-')) {
    negative = text[start] == '-';
    ++start;
  }
  // Only digits, one point and an exponent: words such as "inf" or "nan" read as 0.
  size_t end = start;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  if (end < text.size() && text[end] == '.') {
    ++end;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  }
  // Without a digit before or after the point, as in "-" or ".", there is no number to convert.
  if (end == start || (end == start + 1 && text[start] == '.')) return 0;
  // The exponent counts only when digits follow it: "2e3s" gives 2000, while "2e" and "2e+" stop
  // after the 2.
  if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
    size_t exponent = end + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    size_t digits = exponent;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
      ++digits;
    }
    if (digits > exponent) end = digits;
  }
  double value = 0;
  auto parsed = std::from_chars(text.data() + start, text.data() + end, value);
  // A magnitude outside the range of double, such as "1e400", makes from_chars report an error and
  // reads as 0.
  if (parsed.ec != std::errc() || !std::isfinite(value)) return 0;
  return negative ? -value : value;
}

}  // namespace installations

// Synthetic store receipts for tests: DER attributes as the store writes them (long-form
// lengths where a value needs them), bound to a device by its hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/foundation/value.h"

namespace apmtest {

inline platform::Bytes bytesOf(const std::string& text) {
  return platform::Bytes(text.begin(), text.end());
}

// The left side is taken by value and extended, so a chain such as a + b + c leaves its operands
// unchanged.
inline platform::Bytes operator+(platform::Bytes a, const platform::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Tag, length (short form below 128, else long form) and content.
inline platform::Bytes der(uint8_t tag, const platform::Bytes& content) {
  platform::Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    platform::Bytes length;
    // Each turn puts the next low byte in front, giving big-endian order without leading zeros:
    // 300 bytes of content get 82 01 2c, where 82 says that two length bytes follow.
    for (; n; n >>= 8) length.insert(length.begin(), static_cast<uint8_t>(n & 0xff));
    out.push_back(static_cast<uint8_t>(0x80 | length.size()));
    out = out + length;
  }
  return out + content;
}

// A non-negative INTEGER in its shortest form.
inline platform::Bytes derInteger(uint64_t value) {
  platform::Bytes content;
  // The body runs at least once, so zero still gets a content byte: 02 01 00.
  do {
    content.insert(content.begin(), static_cast<uint8_t>(value & 0xff));
    value >>= 8;
  } while (value);
  // INTEGER is signed, so a set top bit would read as negative without the extra zero byte: 200
  // becomes 02 02 00 c8, while 127 stays 02 01 7f.
  if (content[0] & 0x80) content.insert(content.begin(), 0);
  return der(0x02, content);
}

inline platform::Bytes utf8String(const std::string& text) { return der(0x0C, bytesOf(text)); }
inline platform::Bytes ia5String(const std::string& text) { return der(0x16, bytesOf(text)); }

// SEQUENCE { type, version 1, OCTET STRING value }.
inline platform::Bytes receiptAttribute(uint64_t type, const platform::Bytes& value) {
  // The OCTET STRING only wraps the value, so callers encode it first where it needs its own tag.
  // Type 1701 with derInteger(1) gives 30 0c, 02 02 06 a5, 02 01 01, 04 03 02 01 01.
  return der(0x30, derInteger(type) + derInteger(1) + der(0x04, value));
}

struct ReceiptPurchase {
  std::string productID;
  std::string transactionID;
  std::string originalTransactionID;
  std::string purchaseDate;  // "2026-03-01T10:00:00Z"
  int64_t purchaseType = 1;
  // Unset leaves the attribute out of the receipt, while 0 is written as an explicit value.
  std::optional<uint8_t> freeTrial;
  std::optional<uint8_t> introductoryOffer;
  uint64_t webOrderLineItemID = 0;
  std::string expirationDate;
};

// The offer flags, web order ID and expiration date keep their defaults; a test that needs them
// sets them on the result.
inline ReceiptPurchase purchase(std::string productID, std::string id, std::string original,
                                std::string date, int64_t type = 1) {
  ReceiptPurchase p;
  p.productID = std::move(productID);
  p.transactionID = std::move(id);
  p.originalTransactionID = std::move(original);
  p.purchaseDate = std::move(date);
  p.purchaseType = type;
  return p;
}

// One in-app purchase receipt: a SET of its attributes, in the order the store writes them.
inline platform::Bytes inAppReceipt(const ReceiptPurchase& p) {
  platform::Bytes set;
  set = set + receiptAttribute(1701, derInteger(1));  // quantity
  set = set + receiptAttribute(1702, utf8String(p.productID));
  set = set + receiptAttribute(1703, utf8String(p.transactionID));
  set = set + receiptAttribute(1704, ia5String(p.purchaseDate));
  set = set + receiptAttribute(1705, utf8String(p.originalTransactionID));
  // The purchase date goes out under both 1704 and 1706, so a test cannot give the two attributes
  // different dates.
  set = set + receiptAttribute(1706, ia5String(p.purchaseDate));
  set = set + receiptAttribute(1707, derInteger(static_cast<uint64_t>(p.purchaseType)));
  if (!p.expirationDate.empty()) set = set + receiptAttribute(1708, ia5String(p.expirationDate));
  set = set + receiptAttribute(1711, derInteger(p.webOrderLineItemID));
  if (p.freeTrial) set = set + receiptAttribute(1713, der(0x02, {*p.freeTrial}));
  if (p.introductoryOffer) set = set + receiptAttribute(1719, der(0x02, {*p.introductoryOffer}));
  return der(0x31, set);
}

enum class ReceiptHash { Sha1, Sha256, Wrong, None };

struct ReceiptPlan {
  std::string bundleID = "com.razivozev.tests";
  std::string version = "1.0.0";
  platform::Bytes deviceID;
  platform::Bytes opaque = {0x5a, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  ReceiptHash hash = ReceiptHash::Sha256;
  bool withOpaque = true;
  bool withBundleID = true;
  std::vector<ReceiptPurchase> purchases;
};

// The receipt's attributes in a SET behind a few bytes of the signed container's header.
inline platform::Bytes buildReceipt(const ReceiptPlan& plan) {
  platform::Bytes bundleValue = utf8String(plan.bundleID);
  // The digest covers the bundle ID with its tag and length, not the bare text. It takes in all
  // three parts even when withOpaque or withBundleID drops an attribute, so leaving one out does
  // not change the hash.
  platform::Bytes digestInput = plan.deviceID + plan.opaque + bundleValue;
  platform::Bytes set;
  if (plan.withBundleID) set = set + receiptAttribute(2, bundleValue);
  set = set + receiptAttribute(3, utf8String(plan.version));
  if (plan.withOpaque) set = set + receiptAttribute(4, plan.opaque);
  switch (plan.hash) {
    case ReceiptHash::Sha1:
      set = set + receiptAttribute(5, platform::crypto::sha1(digestInput));
      break;
    case ReceiptHash::Sha256:
      set = set + receiptAttribute(5, platform::crypto::sha256(digestInput));
      break;
    case ReceiptHash::Wrong:
      // Twenty bytes is the length of a SHA-1 digest, so the size alone does not give the mismatch
      // away.
      set = set + receiptAttribute(5, platform::Bytes(20, 0xee));
      break;
    case ReceiptHash::None:
      break;
  }
  for (const auto& purchase : plan.purchases)
    set = set + receiptAttribute(17, inAppReceipt(purchase));
  set = set + receiptAttribute(19, utf8String(plan.version));
  // Four header bytes come first, so the SET's 0x31 tag sits at offset 4.
  return platform::Bytes{0x30, 0x80, 0x06, 0x09} + der(0x31, set);
}

}  // namespace apmtest

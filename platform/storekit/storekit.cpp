/*
 * Simulates an app store in memory: a catalogue, a payment queue, a purchase history and the
 * values that tie purchases to a device. Store::current() creates one Store per Env, filled from a
 * JSON description when a path is configured, and the request, queue and history entry points all
 * go through it. Product requests are answered on a global queue, while payment observers are
 * called on the main queue. Store and SKPaymentQueue each guard their state with their own mutex,
 * and delegates and observers are called with no lock held, so they may call back in.
 */
#include "platform/storekit/storekit.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/crypto/crypto.h"
#include "platform/env/env.h"
#include "platform/foundation/date.h"
#include "platform/foundation/files.h"
#include "platform/foundation/json.h"
#include "platform/foundation/uuid.h"
#include "platform/log/log.h"

namespace platform::storekit {

namespace fs = std::filesystem;

namespace {

// One mutex for the whole process, whichever Env is current. As a function-local static it is
// initialized once even if several threads arrive together.
std::mutex& storeCreationMutex() {
  static std::mutex mutex;
  return mutex;
}

// The cast to unsigned char matters: std::tolower has undefined behaviour for negative values,
// which a plain char can hold.
std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Error descriptionError(const std::string& what) {
  return Error(kStoreErrorDomain, 0, "Store description: " + what);
}

// A non-object, a missing key and a JSON null all give a null pointer, so callers handle one case.
// The pointer refers into the object passed in and must not outlive it.
const Value* field(const Value& object, const char* key) {
  const Map* map = object.mapIf();
  if (!map) return nullptr;
  auto found = map->find(Value(key));
  return found == map->end() || found->second.isNull() ? nullptr : &found->second;
}

// A value of another type counts as absent, so a price written as a JSON number instead of a
// string leaves the price unset.
std::optional<std::string> text(const Value& object, const char* key) {
  const Value* v = field(object, key);
  if (!v) return std::nullopt;
  if (const std::string* s = v->stringIf()) return *s;
  return std::nullopt;
}

// An unsigned 64-bit number, as a JSON integer or a decimal string.
std::optional<uint64_t> unsignedNumber(const Value& object, const char* key) {
  const Value* v = field(object, key);
  if (!v) return std::nullopt;
  if (v->isInt()) {
    int64_t n = v->asInt();
    if (n < 0) return std::nullopt;
    return static_cast<uint64_t>(n);
  }
  const std::string* s = v->stringIf();
  // Twenty digits is the length of the largest 64-bit value, 18446744073709551615. A larger
  // twenty-digit number passes this check but makes the stream extraction below fail. Allowing
  // digits only also keeps out "-1", which the extraction would otherwise wrap to a huge number.
  if (!s || s->empty() || s->size() > 20 || s->find_first_not_of("0123456789") != s->npos)
    return std::nullopt;
  unsigned long long n = 0;
  std::istringstream in(*s);
  if (!(in >> n)) return std::nullopt;
  return static_cast<uint64_t>(n);
}

// Sets the flag on a malformed text and never clears it, so a caller can read several dates and
// test once. An absent date is not an error.
std::optional<Date> date(const Value& object, const char* key, bool& bad) {
  auto t = text(object, key);
  if (!t) return std::nullopt;
  auto d = dates::parseISO8601(*t);
  if (!d) bad = true;
  return d;
}

// Separators are dropped before the digits are paired: "02:00:5e:10:00:01" becomes twelve digits
// and then six bytes. Any other non-hex character, an odd digit count or no digits at all gives
// none. The length is not fixed at six bytes.
std::optional<Bytes> hexAddress(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits.push_back(c);
  }
  if (digits.empty() || digits.size() % 2 != 0) return std::nullopt;
  for (size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Result<SKProduct> productFrom(const Value& item) {
  SKProduct p;
  auto id = text(item, "productIdentifier");
  if (!id || id->empty()) return descriptionError("a product needs a productIdentifier");
  p.productIdentifier = *id;
  p.price = text(item, "price");
  p.currencyCode = text(item, "currencyCode");
  p.localizedTitle = text(item, "localizedTitle");
  // The discount exists as soon as the key does; without its own price it counts as "0", and
  // without a payment mode as 0.
  if (const Value* intro = field(item, "introductoryPrice")) {
    SKProductDiscount discount;
    discount.price = text(*intro, "price").value_or("0");
    discount.paymentMode = field(*intro, "paymentMode") ? field(*intro, "paymentMode")->asInt() : 0;
    p.introductoryPrice = discount;
  }
  return p;
}

const std::pair<const char*, SKPaymentTransactionState> kPaymentStates[] = {
    {"purchasing", SKPaymentTransactionState::Purchasing},
    {"purchased", SKPaymentTransactionState::Purchased},
    {"failed", SKPaymentTransactionState::Failed},
    {"restored", SKPaymentTransactionState::Restored},
    {"deferred", SKPaymentTransactionState::Deferred},
};

Result<SKPaymentTransaction> paymentTransactionFrom(const Value& item) {
  SKPaymentTransaction t;
  auto product = text(item, "productIdentifier");
  if (!product || product->empty())
    return descriptionError("an unfinished transaction needs a productIdentifier");
  t.payment.productIdentifier = *product;
  if (const Value* q = field(item, "quantity")) t.payment.quantity = q->asInt(1);
  t.transactionIdentifier = text(item, "transactionIdentifier");
  // Without a state the transaction keeps its default, Purchased; a state outside the table is
  // refused rather than defaulted.
  if (auto state = text(item, "state")) {
    auto found = std::find_if(std::begin(kPaymentStates), std::end(kPaymentStates),
                              [&](const auto& entry) { return *state == entry.first; });
    if (found == std::end(kPaymentStates))
      return descriptionError("unknown transaction state " + *state);
    t.transactionState = found->second;
  }
  bool bad = false;
  t.transactionDate = date(item, "transactionDate", bad);
  if (bad) return descriptionError("transactionDate is an ISO 8601 date");
  return t;
}

// Only id and productID are required; most other fields keep the defaults of Transaction when
// absent. Problems come back as an Error, which makes fromDescription give up the whole
// description.
Result<VerificationResult> transactionFrom(const Value& item) {
  VerificationResult r;
  Transaction& t = r.transaction;
  auto id = unsignedNumber(item, "id");
  auto productID = text(item, "productID");
  if (!id || !productID) return descriptionError("a transaction needs an id and a productID");
  t.id = *id;
  // A first purchase need not repeat itself: an item with only id 42 gets originalID 42.
  t.originalID = unsignedNumber(item, "originalID").value_or(*id);
  t.productID = *productID;
  t.webOrderLineItemID = text(item, "webOrderLineItemID");
  if (auto type = text(item, "productType")) t.productType = ProductType{*type};
  if (const Value* q = field(item, "purchasedQuantity")) t.purchasedQuantity = q->asInt(1);
  bool bad = false;
  // Must be read before originalPurchaseDate, which falls back to it. One flag collects the
  // outcome of all four dates.
  t.purchaseDate = date(item, "purchaseDate", bad).value_or(Date{});
  t.originalPurchaseDate = date(item, "originalPurchaseDate", bad).value_or(t.purchaseDate);
  t.expirationDate = date(item, "expirationDate", bad);
  t.revocationDate = date(item, "revocationDate", bad);
  if (bad) return descriptionError("transaction dates are ISO 8601 texts");
  if (const Value* offer = field(item, "offer")) {
    t.offer = TransactionOffer{text(*offer, "type").value_or(""), text(*offer, "paymentMode")};
  }
  if (auto environment = text(item, "environment")) t.environment = *environment;
  // When the key is absent the bytes stay empty, which is the sign for Store::addTransaction to
  // compute them.
  if (auto verification = text(item, "deviceVerification")) {
    auto bytes = crypto::base64Decode(*verification);
    if (!bytes) return descriptionError("deviceVerification is base64");
    t.deviceVerification = *bytes;
  }
  if (auto nonce = text(item, "deviceVerificationNonce")) t.deviceVerificationNonce = *nonce;
  // Absent means verified, the struct's default. A value that is present but not a boolean, such
  // as the string "true", counts as unverified.
  if (const Value* verified = field(item, "verified"))
    r.verified = verified->isBool() && verified->asInt();
  return r;
}

}  // namespace

// Products.

std::shared_ptr<SKProductsRequest> SKProductsRequest::initWithProductIdentifiers(
    std::set<std::string> identifiers) {
  if (identifiers.empty() || identifiers.count(std::string())) return nullptr;
  return std::make_shared<SKProductsRequest>(std::move(identifiers));
}

SKProductsRequest::SKProductsRequest(std::set<std::string> identifiers)
    : identifiers_(std::move(identifiers)) {}

void SKProductsRequest::setDelegate(std::weak_ptr<SKProductsRequestDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

// The request must be owned by a shared_ptr, because shared_from_this() keeps it alive until the
// block has run. The store is picked on the calling thread, so the answer comes from the store
// that was current at the start, and the request is counted even if no delegate is left to hear
// it.
void SKProductsRequest::start() {
  auto store = Store::current();
  store->countProductRequest();
  // The store answers from a thread of its own; the request lives until it has answered.
  Env::current().queues->global()->async([self = shared_from_this(), store] {
    std::shared_ptr<SKProductsRequestDelegate> delegate;
    {
      // The lock covers only the copy of the delegate. The strong reference then keeps the
      // delegate alive through the callback, which may call setDelegate without deadlocking.
      std::lock_guard lock(self->mutex_);
      delegate = self->delegate_.lock();
    }
    if (!delegate) return;
    // Read when the block runs, so an error set after start() can still fail this request.
    if (auto error = store->productRequestError()) {
      delegate->requestDidFailWithError(*self, *error);
      return;
    }
    SKProductsResponse response;
    // The set is sorted, so products arrive in identifier order and not in catalogue order. It
    // does not change after construction and needs no lock.
    for (const auto& id : self->identifiers_) {
      if (auto product = store->product(id)) {
        response.products.push_back(*product);
      } else {
        response.invalidProductIdentifiers.insert(id);
      }
    }
    delegate->productsRequestDidReceiveResponse(*self, response);
  });
}

// Payment queue.

std::shared_ptr<SKPaymentQueue> SKPaymentQueue::defaultQueue() {
  return Store::current()->paymentQueue();
}

void SKPaymentQueue::addTransactionObserver(
    const std::shared_ptr<SKPaymentTransactionObserver>& observer) {
  if (!observer) return;
  std::vector<SKPaymentTransaction> unfinished;
  {
    // Registering and copying the pending list happen under one lock. Adding the same observer
    // twice registers it twice, and it then hears each update twice.
    std::lock_guard lock(mutex_);
    observers_.push_back(observer);
    unfinished = unfinished_;
  }
  if (unfinished.empty()) return;
  // A new observer hears of the purchases not finished yet, as at every launch.
  std::weak_ptr<SKPaymentTransactionObserver> weak = observer;
  // The block holds the observer weakly, so a pending delivery does not keep it alive. It delivers
  // the copy taken above, so a transaction finished in the meantime is still reported.
  Env::current().mainQueue()->async(
      [self = shared_from_this(), weak, unfinished = std::move(unfinished)] {
        if (auto held = weak.lock()) held->paymentQueueUpdatedTransactions(*self, unfinished);
      });
}

// Only stores the transaction; observers already registered are not told. Those added later
// receive it from addTransactionObserver.
void SKPaymentQueue::addUnfinishedTransaction(SKPaymentTransaction transaction) {
  std::lock_guard lock(mutex_);
  unfinished_.push_back(std::move(transaction));
}

void SKPaymentQueue::finishTransaction(const SKPaymentTransaction& transaction) {
  std::lock_guard lock(mutex_);
  // Both parts must match. Two transactions without an identifier compare equal on it, so for
  // those the product alone decides, and every match is removed.
  std::erase_if(unfinished_, [&](const SKPaymentTransaction& t) {
    return t.transactionIdentifier == transaction.transactionIdentifier &&
           t.payment.productIdentifier == transaction.payment.productIdentifier;
  });
}

void SKPaymentQueue::removeTransactionObserver(
    const std::shared_ptr<SKPaymentTransactionObserver>& observer) {
  std::lock_guard lock(mutex_);
  // Removes every registration of this observer and also sweeps out entries whose observer is
  // gone.
  std::erase_if(observers_, [&](const auto& weak) {
    auto held = weak.lock();
    return !held || held == observer;
  });
}

// Leaves the unfinished list untouched; it only announces. The observers are collected when the
// block runs, so one removed before then is not called.
void SKPaymentQueue::updateTransactions(std::vector<SKPaymentTransaction> transactions) {
  Env::current().mainQueue()->async(
      [self = shared_from_this(), transactions = std::move(transactions)] {
        std::vector<std::shared_ptr<SKPaymentTransactionObserver>> observers;
        {
          std::lock_guard lock(self->mutex_);
          for (const auto& weak : self->observers_)
            if (auto held = weak.lock()) observers.push_back(held);
        }
        // Called after the lock is released, so an observer can finish transactions or remove
        // itself here. The strong references keep each observer alive until the loop ends.
        for (const auto& observer : observers)
          observer->paymentQueueUpdatedTransactions(*self, transactions);
      });
}

// StoreKit 2.

std::vector<VerificationResult> Transaction::all() { return Store::current()->transactions(); }

std::optional<std::string> AppStore::deviceVerificationID() {
  return Store::current()->deviceVerificationID();
}

// The store.

Store::Store() : paymentQueue_(std::make_shared<SKPaymentQueue>()) {}

std::shared_ptr<Store> Store::current() {
  Env& env = Env::current();
  // Held through loading, so two threads cannot each create a store. The mutex is not recursive:
  // nothing reached from fromFile may call Store::current(), or it would deadlock.
  std::lock_guard lock(storeCreationMutex());
  if (env.store) return env.store;
  std::string path = env.process.env(kStoreFileVariable);
  std::shared_ptr<Store> store;
  if (!path.empty()) {
    auto loaded = fromFile(path);
    if (loaded.ok()) {
      store = *loaded;
    } else {
      log::create("com.razivozev.storekit", "store")
          .write(log::Type::Error, path + ": " + loaded.error().description);
    }
  }
  // An empty store is kept after a failed load too, so later calls return it and do not try the
  // file again.
  env.store = store ? store : std::make_shared<Store>();
  return env.store;
}

Result<std::shared_ptr<Store>> Store::fromFile(const fs::path& path) {
  auto bytes = files::read(path);
  if (!bytes.ok()) return bytes.error();
  auto parsed = json::parse(std::string(bytes->begin(), bytes->end()));
  if (!parsed.ok()) return parsed.error();
  return fromDescription(*parsed);
}

// Builds a complete store or returns the first error; a partly filled store is never returned.
// Absent sections are skipped, leaving that part of the store empty.
Result<std::shared_ptr<Store>> Store::fromDescription(const Value& description) {
  if (!description.isMap()) return descriptionError("not a JSON object");
  auto store = std::make_shared<Store>();
  // Must come before the transactions, because addTransaction computes verification bytes from the
  // identifier set at that moment. The text is checked as a UUID but stored as written.
  if (auto id = text(description, "deviceVerificationID")) {
    if (!UUID::parse(*id)) return descriptionError("deviceVerificationID is a UUID");
    store->setDeviceVerificationID(*id);
  }
  if (auto address = text(description, "hardwareAddress")) {
    auto bytes = hexAddress(*address);
    if (!bytes) return descriptionError("hardwareAddress is hexadecimal");
    store->setHardwareAddress(*bytes);
  }
  if (const Value* products = field(description, "products")) {
    if (!products->isList()) return descriptionError("products is a list");
    for (const Value& item : *products->listIf()) {
      auto product = productFrom(item);
      if (!product.ok()) return product.error();
      store->addProduct(*product);
    }
  }
  if (const Value* unfinished = field(description, "unfinishedTransactions")) {
    if (!unfinished->isList()) return descriptionError("unfinishedTransactions is a list");
    for (const Value& item : *unfinished->listIf()) {
      auto transaction = paymentTransactionFrom(item);
      if (!transaction.ok()) return transaction.error();
      store->paymentQueue()->addUnfinishedTransaction(*transaction);
    }
  }
  if (const Value* transactions = field(description, "transactions")) {
    if (!transactions->isList()) return descriptionError("transactions is a list");
    for (const Value& item : *transactions->listIf()) {
      auto result = transactionFrom(item);
      if (!result.ok()) return result.error();
      store->addTransaction(result->transaction, result->verified);
    }
  }
  return store;
}

void Store::addProduct(SKProduct product) {
  std::lock_guard lock(mutex_);
  // An identifier appears at most once: adding it again replaces the earlier product and moves it
  // to the end.
  std::erase_if(products_, [&](const SKProduct& p) {
    return p.productIdentifier == product.productIdentifier;
  });
  products_.push_back(std::move(product));
}

std::optional<SKProduct> Store::product(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  for (const auto& p : products_)
    if (p.productIdentifier == identifier) return p;
  return std::nullopt;
}

void Store::setProductRequestError(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  productRequestError_ = std::move(error);
}

std::optional<Error> Store::productRequestError() const {
  std::lock_guard lock(mutex_);
  return productRequestError_;
}

int64_t Store::productRequestCount() const {
  std::lock_guard lock(mutex_);
  return productRequests_;
}

void Store::countProductRequest() {
  std::lock_guard lock(mutex_);
  ++productRequests_;
}

void Store::addTransaction(Transaction transaction, bool verified) {
  std::lock_guard lock(mutex_);
  // The nonce has to be settled first because it is an input to the verification bytes below. One
  // supplied by the caller is kept.
  if (transaction.deviceVerificationNonce.empty()) {
    // A fresh nonce per transaction, as the store hands out.
    transaction.deviceVerificationNonce =
        UUID::random([](uint8_t* out, size_t n) { Env::current().random->fill(out, n); }).string();
  }
  // Reads the member directly, since deviceVerificationID() would lock the same mutex again.
  // Unverified transactions keep empty bytes, and changing the identifier later does not recompute
  // those already stored.
  if (verified && transaction.deviceVerification.empty() && deviceVerificationID_) {
    transaction.deviceVerification =
        deviceVerificationFor(transaction.deviceVerificationNonce, *deviceVerificationID_);
  }
  transactions_.push_back({std::move(transaction), verified});
}

std::vector<VerificationResult> Store::transactions() const {
  std::lock_guard lock(mutex_);
  return transactions_;
}

void Store::setDeviceVerificationID(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  deviceVerificationID_ = std::move(id);
}

std::optional<std::string> Store::deviceVerificationID() const {
  std::lock_guard lock(mutex_);
  return deviceVerificationID_;
}

void Store::setInterfaceVersion(int major, int minor) {
  std::lock_guard lock(mutex_);
  interfaceMajor_ = major;
  interfaceMinor_ = minor;
}

bool Store::hasInterfaceOf(int major, int minor) const {
  std::lock_guard lock(mutex_);
  // The minor number counts only when the majors are equal. At 16.0, asking for 14.2 is true
  // because 16 > 14; at 14.1 it is false because 1 < 2.
  return interfaceMajor_ != major ? interfaceMajor_ > major : interfaceMinor_ >= minor;
}

void Store::setHardwareAddress(std::optional<Bytes> address) {
  std::lock_guard lock(mutex_);
  // The flag tells "set to none" from "never set". After setting none, hardwareAddress() answers
  // none and does not fall back to the machine's address.
  hardwareAddressSet_ = true;
  hardwareAddress_ = std::move(address);
}

std::optional<Bytes> Store::hardwareAddress() const {
  {
    // The lock is released before the fallback, so reading the file system does not block other
    // users of the store. The fallback is read anew on each call.
    std::lock_guard lock(mutex_);
    if (hardwareAddressSet_) return hardwareAddress_;
  }
  return primaryHardwareAddress();
}

// Lower-casing makes the result independent of how either UUID is written. The order of the two
// parts matters, and nothing separates them.
Bytes deviceVerificationFor(const std::string& nonce, const std::string& identifier) {
  return crypto::sha384(lowered(nonce) + lowered(identifier));
}

std::optional<Bytes> primaryHardwareAddress() {
  std::error_code ec;
  std::vector<fs::path> interfaces;
  // With the error code overload, a missing directory gives an empty range instead of an
  // exception, and the function ends with none.
  for (const auto& entry : fs::directory_iterator("/sys/class/net", ec))
    interfaces.push_back(entry.path());
  // Directory iteration has no defined order; sorting makes the choice repeatable, so "eth0" is
  // tried before "wlan0".
  std::sort(interfaces.begin(), interfaces.end());
  for (const auto& interface : interfaces) {
    if (interface.filename() == "lo") continue;
    std::ifstream in(interface / "address");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto bytes = hexAddress(line);
    // An interface whose address does not parse or is all zeros, such as "00:00:00:00:00:00", is
    // passed over and the next one is tried.
    if (!bytes || std::all_of(bytes->begin(), bytes->end(), [](uint8_t b) { return b == 0; }))
      continue;
    return bytes;
  }
  return std::nullopt;
}

}  // namespace platform::storekit

// Purchases of the payment queue: each is reported once, by its fingerprint.
#include "measurement/base/monitor.h"
#include "measurement/engine/measurement.h"
#include "measurement/reporting/in_app_purchase_transaction_reporter.h"
#include "measurement/storage/database.h"
#include "platform/env/env.h"

using platform::storekit::SKPaymentTransaction;
using platform::storekit::SKPaymentTransactionState;

namespace {

// Reduces a batch of payment transactions to the purchases whose fingerprint the database did not
// hold yet, and passes the rest of the way to a callback on a global queue. The check runs in a
// block given to scheduleWeakly. A purchase that cannot be checked is kept, so trouble with a
// fingerprint may cause a second report but not a lost one.
template <class... Contexts>
void logLine(int64_t level, int64_t code, std::string_view message, Contexts&&... contexts) {
  APMMeasurement::monitor()->logWithLevel(level, code, message,
                                          std::forward<Contexts>(contexts)...);
}

}  // namespace

void APMMeasurement::filterPurchaseTransactions(
    std::vector<SKPaymentTransaction> transactions,
    std::function<void(std::vector<SKPaymentTransaction>)> callback) {
  scheduleWeakly("APMMeasurement:4024", [transactions = std::move(transactions),
                                         callback](APMMeasurement& self) {
    // Without a database nothing can be checked or reported; the store hands unfinished
    // purchases over again at the next launch.
    if (!self.database_) return;
    std::vector<SKPaymentTransaction> kept;
    for (const auto& t : transactions) {
      // Skipped before the fingerprint is touched, so a transaction in another state cannot make
      // its later purchase look like a duplicate.
      if (t.transactionState != SKPaymentTransactionState::Purchased) continue;
      const std::string& product = t.payment.productIdentifier;
      auto fingerprint = APMInAppPurchaseTransactionReporter::transactionFingerprint(&t);
      if (!fingerprint || fingerprint->empty()) {
        logLine(2, 23139,
                "Purchase has nil or empty fingerprint. Purchase will not be checked for "
                "duplicates. Product ID",
                product);
        kept.push_back(t);
        continue;
      }
      // One call both tests and records. If a batch holds the same fingerprint twice, the first
      // insert yields true and is kept, the second yields false and is dropped.
      auto inserted = self.database_->insertIfNotDuplicatePurchaseFingerprint(*fingerprint);
      if (!inserted.ok()) {
        logLine(1, 23140,
                "Failed to save purchase fingerprint. Purchase will not be checked for "
                "duplicates. Product ID, error",
                product, inserted.error());
        kept.push_back(t);
      } else if (*inserted) {
        kept.push_back(t);
      } else {
        logLine(4, 23141, "Purchase is a duplicate and will not be reported. Product ID", product);
      }
    }
    // Fingerprints are recorded even without a callback; with one, an empty result is delivered as
    // well.
    if (!callback) return;
    platform::Env::current().queues->global()->async(
        [callback, kept = std::move(kept)] { callback(kept); });
  });
}

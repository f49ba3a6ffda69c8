// Connection slots, the slow-down of failed logins, and memory budgets.
#include "limits.h"

#include <algorithm>

#include "platform/clock.h"

namespace {

// Failed logins: the n-th failure from an address delays its next attempt
// by 100 ms doubled n - 1 times, at most 3 s; attempts from one address are
// checked one after the other, so opening more connections does not help.
int failure_delay_ms(int fails) { return std::min(100 << std::min(fails - 1, 5), 3000); }

// An address that failed no login for this long starts afresh.
const uint64_t FORGIVE_MS = 10 * 60 * 1000;

}  // namespace

HostLimits::HostLimits(const HostConfig& cfg)
    : max_clients_(cfg.max_clients),
      max_logins_(cfg.max_logins),
      max_per_address_(cfg.max_per_address),
      // One address may hold at most a quarter of the login pool, so a
      // single stranger never fills it.
      login_share_(std::max(1, cfg.max_logins / 4)),
      batch_budget_(static_cast<size_t>(cfg.batch_budget_kb) * 1024),
      memory_budget_(static_cast<size_t>(cfg.memory_budget_kb) * 1024) {}

bool HostLimits::begin_login(uint32_t addr) {
    std::lock_guard<std::mutex> g(mutex_);
    Address& a = addrs_[addr];
    if (logging_in_ >= max_logins_ || a.logging_in >= login_share_ || a.logging_in + a.clients >= max_per_address_) {
        forget_idle(addr);
        return false;
    }
    a.logging_in++;
    logging_in_++;
    return true;
}

bool HostLimits::enter_clients(uint32_t addr) {
    std::lock_guard<std::mutex> g(mutex_);
    if (clients_ >= max_clients_) return false;
    Address& a = addrs_[addr];
    a.logging_in--;
    logging_in_--;
    a.clients++;
    clients_++;
    return true;
}

void HostLimits::end(uint32_t addr, bool was_client) {
    std::lock_guard<std::mutex> g(mutex_);
    Address& a = addrs_[addr];
    if (was_client) {
        a.clients--;
        clients_--;
    } else {
        a.logging_in--;
        logging_in_--;
    }
    forget_idle(addr);
}

// Drops the record of an address with no connection and no recent failure,
// so the table stays as small as the set of active addresses.
void HostLimits::forget_idle(uint32_t addr) {
    auto it = addrs_.find(addr);
    if (it == addrs_.end()) return;
    const Address& a = it->second;
    if (a.logging_in == 0 && a.clients == 0 && (a.fails == 0 || plat_monotonic_ms() > a.next_ms + FORGIVE_MS))
        addrs_.erase(it);
}

int HostLimits::attempt_wait(uint32_t addr, int limit_ms) {
    std::lock_guard<std::mutex> g(mutex_);
    Address& a = addrs_[addr];
    uint64_t now = plat_monotonic_ms();
    if (a.fails == 0) return 0;
    if (now > a.next_ms + FORGIVE_MS) {
        a.fails = 0;
        return 0;
    }
    uint64_t slot = std::max(now, a.next_ms);
    if (slot - now > static_cast<uint64_t>(limit_ms)) return -1;
    a.next_ms = slot + static_cast<uint64_t>(failure_delay_ms(a.fails));
    return static_cast<int>(slot - now);
}

bool HostLimits::attempt_result(uint32_t addr, bool ok) {
    std::lock_guard<std::mutex> g(mutex_);
    Address& a = addrs_[addr];
    // A success does not clear the failures: a user who knows one password
    // (a read-only one) must not reset the slow-down of guessing another.
    // They are forgotten after a quiet spell instead.
    if (ok) return false;
    if (a.fails < 1000000) a.fails++;
    uint64_t now = plat_monotonic_ms();
    a.next_ms = std::max(a.next_ms, now + static_cast<uint64_t>(failure_delay_ms(a.fails)));
    return a.fails == 1;
}

bool HostLimits::reserve(size_t bytes) {
    size_t now = held_.load();
    do {
        if (bytes > memory_budget_ || now > memory_budget_ - bytes) return false;
    } while (!held_.compare_exchange_weak(now, now + bytes));
    return true;
}

void HostLimits::release(size_t bytes) { held_ -= bytes; }

BatchMemory::~BatchMemory() { limits_->release(reserved_); }

bool BatchMemory::data(size_t bytes) {
    if (over_ || held_ + bytes > limits_->batch_budget() || !limits_->reserve(bytes)) {
        over_ = true;
        return false;
    }
    held_ += bytes;
    reserved_ += bytes;
    return true;
}

bool BatchMemory::texts(size_t bytes) {
    text_bytes_ += bytes;
    held_ += bytes;
    if (limits_->reserve(bytes)) reserved_ += bytes;
    else over_ = true;  // held anyway: the reply needs them
    return text_bytes_ <= limits_->batch_budget();
}

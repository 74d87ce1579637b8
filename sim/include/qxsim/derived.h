// What the simulator derives from a population (the volume layout, the
// indexes of drives and volumes, whole records, the identities devices
// report) is kept until the population changes, so that the cost of a frame
// does not grow with the system behind it.
//
// Only a population owned by a FirmwareState keeps anything, and only while
// no mutable reference to it may be in use: FirmwareState::Model() (the
// non-const one, the only way to change a controller's model) stops the
// keeping and starts a new generation; the controller resumes it where no
// such reference can still be in use (before and after each frame, after
// Controller::Edit and Restore). While not keeping, every value is computed
// afresh, so a change made in between is always seen. A standalone
// population (a copy, one a test builds) never keeps anything.
//
// Debug builds check every value they reuse against a fresh computation and
// abort with a message when they differ: a model changed through a
// reference kept across frames (instead of taking Model() again) shows there.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace qx::sim {

// Bumped whenever any population changes generation and whenever a port's
// contents change: a value derived from several controllers (the host's
// disk table) is valid while this stays the same.
uint64_t ModelEpoch();
void TouchModelEpoch();

class DerivedCache {
public:
    // One entry per (slot, key); each slot holds one type.
    enum class Slot : uint8_t {
        Layout,           // ArrayLayout
        DriveIndex,       // device id -> position in drives
        VolumeIndex,      // target id -> position in volumes
        DriveList,        // record bytes
        VolumeList,       // record bytes
        Config,           // record bytes
        Health,           // the controller information's counters
        ControllerPorts,  // port number of each controller phy
        HostTargets,      // the volumes and views the host is shown
        VolumeTarget,     // SCSI identity of a volume (key: target id)
        DeviceTarget,     // SCSI identity of a drive or enclosure (key: device id)
    };

    DerivedCache() = default;
    // A copy belongs to a population of its own and starts empty, not keeping.
    DerivedCache(const DerivedCache&) {}
    // The population was replaced whole: nothing derived from before holds.
    DerivedCache& operator=(const DerivedCache&) {
        Open();
        return *this;
    }

    // The value of (slot, key): the one kept, or `compute()` (kept when the
    // population keeps and did not change meanwhile). `compute` runs without
    // any lock of the cache held, so it may ask for other values.
    template <class T, class F>
    std::shared_ptr<const T> Get(Slot slot, uint32_t key, F&& compute) const {
        static_assert(std::equality_comparable<T>, "kept values are checked against a fresh computation");
        if (Verifying()) return std::make_shared<const T>(compute());
        const uint64_t k = Key(slot, key);
        std::shared_ptr<const T> kept;
        uint64_t generation = 0;
        {
            std::lock_guard lock(mu_);
            generation = generation_;
            if (keeping_)
                if (auto it = entries_.find(k); it != entries_.end()) {
                    CheckType(it->second, typeid(T));
                    kept = std::static_pointer_cast<const T>(it->second.value);
                }
        }
        if (kept) {
            if constexpr (kCheckKept) Check(*kept, compute, slot, key, generation);
            return kept;
        }
        auto fresh = std::make_shared<const T>(compute());
        std::lock_guard lock(mu_);
        if (keeping_ && generation_ == generation) entries_.insert_or_assign(k, Entry{fresh, &typeid(T)});
        return fresh;
    }
    // The same, but null while the population keeps nothing: for indexes,
    // whose fresh computation would cost more than the search they save.
    template <class T, class F>
    std::shared_ptr<const T> IfKept(Slot slot, uint32_t key, F&& compute) const {
        if (!Keeping() || Verifying()) return nullptr;
        return Get<T>(slot, key, std::forward<F>(compute));
    }

    bool Keeping() const {
        std::lock_guard lock(mu_);
        return keeping_;
    }
    uint64_t Generation() const {
        std::lock_guard lock(mu_);
        return generation_;
    }

private:
    friend class FirmwareState;

#ifdef NDEBUG
    static constexpr bool kCheckKept = false;
#else
    static constexpr bool kCheckKept = true;
#endif

    struct Entry {
        std::shared_ptr<const void> value;
        const std::type_info* type = nullptr;
    };
    static uint64_t Key(Slot slot, uint32_t key) { return uint64_t{static_cast<uint8_t>(slot)} << 32 | key; }
    static void CheckType(const Entry& e, const std::type_info& want);
    [[noreturn]] static void Stale(Slot slot, uint32_t key, uint64_t generation);

    // A check's own computation is the uncached one all the way down.
    static bool Verifying();
    struct VerifyScope {
        VerifyScope();
        ~VerifyScope();
    };
    template <class T, class F>
    void Check(const T& kept, F& compute, Slot slot, uint32_t key, uint64_t generation) const {
        bool same = false;
        {
            VerifyScope scope;
            same = kept == compute();
        }
        // A change meanwhile (another thread's edit) proves nothing.
        if (!same && Generation() == generation) Stale(slot, key, generation);
    }

    // For the owner: a mutable reference may now be in use (keep nothing,
    // new generation), and none may be any longer (keep again).
    void Open();
    void Settle();

    mutable std::mutex mu_;
    bool keeping_ = false;
    uint64_t generation_ = 0;
    mutable std::unordered_map<uint64_t, Entry> entries_;
};

}  // namespace qx::sim

// Lock-free hand-offs between one thread and many, so that the thread that
// posts work and collects what is done never waits on a lock that the
// others contend for:
//
// - JobRing: one producer, many consumers, a fixed number of slots; the
//   producer never waits (push fails when the ring is full), a consumer
//   claims a slot with one compare-and-swap.
// - DoneRing: many producers, one consumer, which takes everything there
//   is at once, oldest first, from slots side by side (so that it can ask
//   for the items' memory all together before it reads them); a producer
//   that finds it full falls back to a DoneStack.
// - DoneStack: many producers, one consumer, which takes everything at
//   once; intrusive through T::next.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zephyn {

template <class T>
class JobRing {
public:
    static constexpr std::size_t kSlots = 1024;

    JobRing() : slots_(new Slot[kSlots]) {}

    JobRing(const JobRing&) = delete;
    JobRing& operator=(const JobRing&) = delete;

    // Producer: false when the ring is full. Consumers may take it at once;
    // publish() makes the count (pending) see it. It writes the slot
    // without reading it (a slot is free once the head has passed it), so
    // that it does not wait for a line that the consumers last wrote.
    bool push(T* item) noexcept {
        if (tail_ - seen_head_ >= kSlots) {
            seen_head_ = head_.load(std::memory_order_acquire);
            if (tail_ - seen_head_ >= kSlots) return false;
        }
        Slot& slot = slots_[tail_ % kSlots];
        slot.item.store(item, std::memory_order_relaxed);
        slot.seq.store(tail_ + 1, std::memory_order_release);
        ++tail_;
        return true;
    }

    // Producer, after its pushes: seq_cst, so that a consumer that reads
    // `pending` after announcing itself (seq_cst) sees them, or the
    // producer, reading the announcement after this, sees the consumer.
    void publish() noexcept { published_.store(tail_, std::memory_order_seq_cst); }

    // Any thread: items published and not yet taken (a moment's view).
    std::size_t pending() const noexcept {
        std::size_t head = head_.load(std::memory_order_seq_cst);
        std::size_t published = published_.load(std::memory_order_seq_cst);
        return published > head ? published - head : 0;
    }

    // Consumer: the oldest item, or null when there is none. It reads the
    // item before it claims the slot: the producer refills a slot only once
    // the head has passed it, when this claim fails.
    T* pop() noexcept {
        std::size_t pos = head_.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = slots_[pos % kSlots];
            std::size_t seq = slot.seq.load(std::memory_order_acquire);
            auto ahead = std::intptr_t(seq) - std::intptr_t(pos + 1);
            if (ahead == 0) {
                T* item = slot.item.load(std::memory_order_relaxed);
                if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst,
                                                std::memory_order_relaxed))
                    return item;
            } else if (ahead < 0) {
                return nullptr;
            } else {
                pos = head_.load(std::memory_order_relaxed);
            }
        }
    }

private:
    struct Slot {
        std::atomic<std::size_t> seq{0};  // pos + 1: filled for pos
        std::atomic<T*> item{nullptr};
    };

    std::unique_ptr<Slot[]> slots_;
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> published_{0};
    alignas(64) std::size_t tail_ = 0;  // the producer's own
    std::size_t seen_head_ = 0;         // the producer's last look at head_
};

template <class T>
class DoneStack {
public:
    // Any thread: true when the stack was empty before.
    bool push(T* item) noexcept {
        T* head = head_.load(std::memory_order_relaxed);
        do {
            item->next = head;
        } while (!head_.compare_exchange_weak(head, item, std::memory_order_seq_cst, std::memory_order_relaxed));
        return head == nullptr;
    }

    bool empty() const noexcept { return head_.load(std::memory_order_acquire) == nullptr; }

    // The consumer: everything pushed so far, oldest first.
    T* take_all() noexcept {
        T* item = head_.exchange(nullptr, std::memory_order_seq_cst);
        T* oldest_first = nullptr;
        while (item) {
            T* next = item->next;
            item->next = oldest_first;
            oldest_first = item;
            item = next;
        }
        return oldest_first;
    }

private:
    alignas(64) std::atomic<T*> head_{nullptr};
};

template <class T>
class DoneRing {
public:
    static constexpr std::size_t kSlots = 1024;
    static constexpr std::size_t kAhead = 8;  // two cache lines of slots

    DoneRing() : slots_(new Slot[kSlots]) {
        for (std::size_t i = 0; i < kSlots; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
    }

    DoneRing(const DoneRing&) = delete;
    DoneRing& operator=(const DoneRing&) = delete;

    // Any thread. True when the consumer may have found nothing left to
    // take and needs waking: the item is the first since its last take.
    // seq_cst: either the consumer's look after its take (take_all) finds
    // the item, or this finds the take ended at it.
    bool push(T* item) noexcept {
        std::size_t pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = slots_[pos % kSlots];
            std::size_t seq = slot.seq.load(std::memory_order_acquire);
            auto ahead = std::intptr_t(seq) - std::intptr_t(pos);
            if (ahead == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    slot.item = item;
                    slot.seq.store(pos + 1, std::memory_order_seq_cst);
                    return head_.load(std::memory_order_seq_cst) == pos;
                }
            } else if (ahead < 0) {
                return overflow_.push(item);  // full
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    // The consumer: whether anything waits to be taken.
    bool empty() const noexcept {
        std::size_t head = head_.load(std::memory_order_relaxed);
        return slots_[head % kSlots].seq.load(std::memory_order_acquire) != head + 1 && overflow_.empty();
    }

    // The consumer: appends to `out` what the ring holds, oldest first, at
    // most `max`; fewer than `max` when the ring was found empty.
    template <class Out>
    std::size_t take(Out& out, std::size_t max) noexcept {
        std::size_t head = head_.load(std::memory_order_relaxed);
        std::size_t taken = 0;
        for (;;) {
            for (; taken < max; ++taken, ++head) {
                __builtin_prefetch(&slots_[(head + kAhead) % kSlots], 1);
                Slot& slot = slots_[head % kSlots];
                if (slot.seq.load(std::memory_order_acquire) != head + 1) break;
                out.push_back(slot.item);
                slot.seq.store(head + kSlots, std::memory_order_release);
            }
            head_.store(head, std::memory_order_seq_cst);
            if (taken == max || slots_[head % kSlots].seq.load(std::memory_order_seq_cst) != head + 1) break;
        }
        return taken;
    }

    // The consumer: what found the ring full, oldest first (through T::next).
    T* take_overflow() noexcept { return overflow_.take_all(); }

private:
    struct Slot {
        std::atomic<std::size_t> seq;  // pos: free for pos; pos + 1: filled for pos
        T* item = nullptr;
    };

    std::unique_ptr<Slot[]> slots_;
    alignas(64) std::atomic<std::size_t> tail_{0};
    alignas(64) std::atomic<std::size_t> head_{0};  // written by the consumer only
    DoneStack<T> overflow_;
};

}  // namespace zephyn

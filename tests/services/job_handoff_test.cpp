// The worker pool's hand-offs: every item comes out once, in order where
// one thread puts them in, a full ring refuses (JobRing) or overflows
// (DoneRing) without losing any, and a push tells when the consumer may
// need waking.
#include "services/job_handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Item {
    Item* next = nullptr;
    int value = 0;
};

using zephyn::DoneRing;
using zephyn::JobRing;

TEST(JobRing, HandsItemsOutInOrderAndRefusesWhenFull) {
    JobRing<Item> ring;
    std::vector<Item> items(JobRing<Item>::kSlots + 1);
    for (std::size_t i = 0; i < JobRing<Item>::kSlots; ++i) ASSERT_TRUE(ring.push(&items[i]));
    EXPECT_FALSE(ring.push(&items.back()));
    EXPECT_EQ(0u, ring.pending());  // not yet published
    ring.publish();
    EXPECT_EQ(JobRing<Item>::kSlots, ring.pending());
    EXPECT_EQ(&items[0], ring.pop());
    EXPECT_TRUE(ring.push(&items.back()));  // the slot taken is free again
    for (std::size_t i = 1; i <= JobRing<Item>::kSlots; ++i) EXPECT_EQ(&items[i], ring.pop());
    EXPECT_EQ(nullptr, ring.pop());
}

TEST(JobRing, GivesEachItemToOneOfManyConsumers) {
    constexpr int kItems = 200000, kConsumers = 4;
    JobRing<Item> ring;
    std::vector<Item> items(kItems);
    std::vector<std::atomic<int>> taken(kItems);
    std::atomic<int> left{kItems};
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c)
        consumers.emplace_back([&] {
            int last = -1;  // one consumer sees the items in the order they went in
            while (left.load() > 0) {
                if (Item* item = ring.pop()) {
                    EXPECT_GT(item->value, last);
                    last = item->value;
                    taken[item->value].fetch_add(1);
                    left.fetch_sub(1);
                }
            }
        });
    for (int i = 0; i < kItems; ++i) {
        items[i].value = i;
        while (!ring.push(&items[i])) std::this_thread::yield();
        if (i % 16 == 0) ring.publish();
    }
    ring.publish();
    for (auto& t : consumers) t.join();
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(1, taken[i].load()) << "item " << i;
}

TEST(DoneRing, TellsTheFirstPushSinceATakeAndOverflowsWhenFull) {
    DoneRing<Item> ring;
    std::vector<Item> items(DoneRing<Item>::kSlots + 2);
    EXPECT_TRUE(ring.empty());
    EXPECT_TRUE(ring.push(&items[0]));
    EXPECT_FALSE(ring.push(&items[1]));
    for (std::size_t i = 2; i < items.size(); ++i) ring.push(&items[i]);  // the last two overflow
    EXPECT_FALSE(ring.empty());
    std::vector<Item*> out;
    EXPECT_EQ(3u, ring.take(out, 3));
    EXPECT_EQ(DoneRing<Item>::kSlots - 3, ring.take(out, items.size()));
    EXPECT_EQ(0u, ring.take(out, items.size()));
    for (Item* item = ring.take_overflow(); item; item = item->next) out.push_back(item);
    ASSERT_EQ(items.size(), out.size());
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(&items[i], out[i]);
    EXPECT_TRUE(ring.empty());
    EXPECT_TRUE(ring.push(&items[0]));  // the first since the take
}

TEST(DoneRing, TakesEveryItemOfManyProducersOnceAndNeverMissesAWakeUp) {
    // The consumer takes only when a push said it needs waking: once the
    // producers are done and no wake-up is left, a lost one shows as items
    // left behind.
    constexpr int kPerProducer = 250000, kProducers = 4;
    DoneRing<Item> ring;
    std::vector<Item> items(kPerProducer * kProducers);
    std::atomic<int> wakes{0}, producing{kProducers};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                Item& item = items[p * kPerProducer + i];
                item.value = p * kPerProducer + i;
                if (ring.push(&item)) wakes.fetch_add(1);
            }
            producing.fetch_sub(1);
        });
    std::vector<int> seen(items.size());
    std::size_t count = 0;
    std::vector<Item*> out;
    for (int handled = 0;;) {
        bool finished = producing.load() == 0;
        int w = wakes.load();
        if (w == handled) {
            if (finished) break;
            std::this_thread::yield();
            continue;
        }
        handled = w;
        out.clear();
        ring.take(out, items.size());
        for (Item* item = ring.take_overflow(); item; item = item->next) out.push_back(item);
        for (Item* item : out) ++seen[item->value];
        count += out.size();
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(items.size(), count);
    for (std::size_t i = 0; i < items.size(); ++i) ASSERT_EQ(1, seen[i]) << "item " << i;
}

}  // namespace

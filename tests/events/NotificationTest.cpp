/*
 * Checks how notifications reach observers: which registrations match a post, in what order they
 * are called, and who holds the objects involved. Tests register recorders with a centre, post to
 * it directly or through a queue, and compare the shared journal, where a delivery reads
 * "label.selector name". A recorder's onNotification callback lets a test change registrations or
 * drop references in the middle of a delivery. The default centre outlives a single post, so loops
 * that register observers take them away again before the next round.
 */
#include "events/FNotification.h"

#include "EventTestSupport.h"
#include "foundation/FDictionary.h"

#include <gmock/gmock.h>

using namespace eventtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The helpers work on the default centre; a test that needs a separate centre or the variants with
// user info calls those methods itself.
class NotificationTest : public LoopFixture {
protected:
    FNotificationCenter* center() { return FNotificationCenter::defaultCenter(); }

    // A null name is handed on as null, which registers for every name, and a null object
    // registers for every sender.
    void observe(FObject* observer, const char* selector, const char* name, FObject* object) {
        center()->addObserver(observer, str(selector), name != nullptr ? str(name) : nullptr, object);
    }

    void post(const char* name, FObject* object) { center()->postNotificationName(str(name), object); }
};

TEST_F(NotificationTest, NameAndObjectMatching) {
    FObject* x = recorder("x");
    FObject* y = recorder("y");
    struct Case {
        const char* registeredName; // null: every name
        FObject* registeredObject;  // null: every sender
        const char* postedName;
        FObject* postedObject;
        bool delivered;
    };
    // Name and sender are judged separately and both must fit. A post without a sender also
    // reaches an observer registered for x, while a post from y does not. Names are compared with
    // case: "a" does not reach an observer of "A".
    const Case cases[] = {
        {"A", x, "A", x, true},
        {"A", x, "A", nullptr, true},
        {"A", x, "A", y, false},
        {"A", x, "B", x, false},
        {"A", nullptr, "A", y, true},
        {"A", nullptr, "A", nullptr, true},
        {"A", nullptr, "B", nullptr, false},
        {"A", nullptr, "a", nullptr, false},
        {nullptr, x, "B", x, true},
        {nullptr, x, "B", y, false},
        {nullptr, x, "B", nullptr, true},
        {nullptr, nullptr, "B", y, true},
        {nullptr, nullptr, "C", nullptr, true},
    };
    for (const Case& c : cases) {
        journal.clear();
        // Every row gets its own observer and an empty journal, so the count belongs to that row
        // alone.
        Recorder* observer = recorder("observer");
        observe(observer, "sel", c.registeredName, c.registeredObject);
        post(c.postedName, c.postedObject);
        // Taken away before the check; a leftover registration for every name would add a delivery
        // to the rows that follow.
        center()->removeObserver(observer);
        // Comparing with exactly 1 also catches an observer that is called twice for one post.
        EXPECT_EQ(journal.size(), c.delivered ? 1u : 0u)
            << "registered " << (c.registeredName ? c.registeredName : "(any)") << " from "
            << (c.registeredObject == x   ? "x"
                : c.registeredObject == y ? "y"
                                          : "(any)")
            << ", posted " << c.postedName << " from "
            << (c.postedObject == x   ? "x"
                : c.postedObject == y ? "y"
                                      : "(none)");
    }
}

TEST_F(NotificationTest, DeliveryPassesTheNotificationInRegistrationOrder) {
    Recorder* first = recorder("first");
    Recorder* second = recorder("second");
    FObject* sender = recorder("sender");
    FRef<FMutableDictionary> info(new FMutableDictionary());
    // Plain pointers, compared for identity only: the observer must get the very sender and
    // dictionary that were posted, not copies.
    FObject* seenObject = nullptr;
    FObject* seenInfo = nullptr;
    second->onNotification = [&](FNotification* notification) {
        seenObject = notification->object();
        seenInfo = notification->userInfo();
    };
    observe(first, "one", "A", nullptr);
    observe(second, "two", nullptr, sender);
    center()->postNotificationName(str("A"), sender, info.get());
    EXPECT_THAT(journal, ElementsAre("first.one A", "second.two A"));
    EXPECT_EQ(seenObject, sender);
    EXPECT_EQ(seenInfo, info.get());
    // The count of 1 is the test's own reference. No pool is drained in between, so the
    // notification must have let go of the dictionary by the time the post returned.
    EXPECT_EQ(info->retainCount(), 1) << "the posted notification is gone again";
}

TEST_F(NotificationTest, RegisteringAgainReplacesAndMovesToTheEnd) {
    Recorder* a = recorder("a");
    Recorder* b = recorder("b");
    FObject* x = recorder("x");
    observe(a, "old", "A", x);
    observe(b, "b", "A", nullptr);
    // Same observer, name and sender as the first call, with a different selector. Replacing in
    // place would give "a.new" before "b.b", and adding a second registration would still call
    // "a.old".
    observe(a, "new", "A", x);
    post("A", x);
    EXPECT_THAT(journal, ElementsAre("b.b A", "a.new A"));
}

TEST_F(NotificationTest, SameObserverUnderDifferentNameOrObjectIsAnotherRegistration) {
    Recorder* a = recorder("a");
    FObject* x = recorder("x");
    // All three registrations fit a post of "A" from x, so one post calls the same observer three
    // times, once for each selector.
    observe(a, "named", "A", nullptr);
    observe(a, "sender", "A", x);
    observe(a, "any", nullptr, nullptr);
    post("A", x);
    EXPECT_THAT(journal, ElementsAre("a.named A", "a.sender A", "a.any A"));
}

TEST_F(NotificationTest, ChangesDuringADeliveryApplyToTheNextOne) {
    Recorder* first = recorder("first");
    Recorder* removed = recorder("removed");
    Recorder* added = recorder("added");
    // Runs while the post is still going through its observers. The one removed here is still
    // called, and the one added here has to wait for the next post.
    first->onNotification = [&](FNotification*) {
        center()->removeObserver(removed, str("A"), nullptr);
        observe(added, "late", "A", nullptr);
    };
    observe(first, "sel", "A", nullptr);
    observe(removed, "sel", "A", nullptr);
    post("A", nullptr);
    EXPECT_THAT(journal, ElementsAre("first.sel A", "removed.sel A"));
    journal.clear();
    // With the callback gone the second post changes no registrations, so its result shows only
    // what the first one left behind.
    first->onNotification = nullptr;
    post("A", nullptr);
    EXPECT_THAT(journal, ElementsAre("first.sel A", "added.late A"));
}

// The framework posts under names made once: every change of the registrations between two
// posts of the same name string reaches the second, in registration order.
TEST_F(NotificationTest, ChangesBetweenPostsOfOneSharedNameReachTheNextPost) {
    Recorder* a = recorder("a");
    Recorder* b = recorder("b");
    Recorder* any = recorder("any");
    // Kept for the whole test so that nearly all posts pass the same string object. If the centre
    // remembered the observers found for a name string, an outdated list would show up here.
    FRef<FString> shared = FRef<FString>::retain(str("A"));
    FRef<FString> sameText = FRef<FString>::retain(str("A"));
    struct Step {
        const char* change;
        std::function<void()> apply;
        FString* posted;
        std::vector<std::string> delivered;
    };
    // The steps build on each other: each expected list holds the registrations left by all steps
    // before it, so their order cannot be changed freely. When "a" registers again, for example,
    // it moves from the front to behind "any" and "b".
    const Step steps[] = {
        {"a registers", [&] { observe(a, "one", "A", nullptr); }, shared.get(), {"a.one A"}},
        {"one for every name after it",
         [&] { observe(any, "all", nullptr, nullptr); },
         shared.get(),
         {"a.one A", "any.all A"}},
        {"b registers under the same string",
         [&] { center()->addObserver(b, str("two"), shared.get(), nullptr); },
         shared.get(),
         {"a.one A", "any.all A", "b.two A"}},
        {"another string of the same text", [] {}, sameText.get(), {"a.one A", "any.all A", "b.two A"}},
        {"a registers again",
         [&] { observe(a, "again", "A", nullptr); },
         shared.get(),
         {"any.all A", "b.two A", "a.again A"}},
        {"b leaves that name",
         [&] { center()->removeObserver(b, str("A"), nullptr); },
         shared.get(),
         {"any.all A", "a.again A"}},
        {"every name's observer leaves", [&] { center()->removeObserver(any); }, shared.get(), {"a.again A"}},
        {"a listens to another name",
         [&] {
             // Removing by observer alone takes all registrations of "a", so it has to come before
             // the new one for "B".
             center()->removeObserver(a);
             observe(a, "other", "B", nullptr);
         },
         shared.get(),
         {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        step.apply();
        journal.clear();
        center()->postNotificationName(step.posted, nullptr);
        EXPECT_EQ(journal, step.delivered);
    }
}

// Posting by name one notification after another: one an observer kept stays as it was given,
// and once a post is done the centre holds neither its sender nor its user info.
TEST_F(NotificationTest, ANotificationPostedByNameAndKeptByAnObserverStaysAsGiven) {
    // Posted at once by the centre, or queued and delivered later.
    const std::function<void(FString*, FObject*, FObject*)> posters[] = {
        [this](FString* name, FObject* sender, FObject* info) {
            center()->postNotificationName(name, sender, info);
        },
        [](FString* name, FObject* sender, FObject* info) {
            FNotificationQueue::defaultQueue()->enqueueNotificationName(name, sender, info);
            // Delivered straight away, because the caller checks the reference counts as soon as
            // the poster returns.
            EXPECT_TRUE(FNotificationQueue::defaultQueue()->deliverFirstNotification());
        }};
    for (const auto& poster : posters) {
        Recorder* keeper = recorder("keeper");
        std::vector<FRef<FNotification>> kept;
        // Set before each post and read by the callback through its reference capture.
        bool keep = false;
        keeper->onNotification = [&](FNotification* notification) {
            if (keep) {
                kept.push_back(FRef<FNotification>::retain(notification));
            }
        };
        observe(keeper, "sel", nullptr, nullptr);
        struct Post {
            const char* name;
            bool kept;
        };
        // The pattern covers a kept notification after a dropped one, two kept in a row (D, E) and
        // a dropped one after a kept one. A notification object reused for the next post would
        // overwrite the name of B, D or E.
        const Post posts[] = {{"A", false}, {"B", true}, {"C", false},
                              {"D", true},  {"E", true}, {"F", false}};
        std::vector<std::string> keptNames;
        for (const Post& post : posts) {
            SCOPED_TRACE(post.name);
            FRef<FObject> sender(new FObject());
            FRef<FMutableDictionary> info(new FMutableDictionary());
            keep = post.kept;
            poster(str(post.name), sender.get(), info.get());
            // One reference is the local one; the second exists only if the observer kept the
            // notification, which then holds its sender and user info. For "A" the counts are 1,
            // for "B" they are 2.
            EXPECT_EQ(sender->retainCount(), post.kept ? 2 : 1);
            EXPECT_EQ(info->retainCount(), post.kept ? 2 : 1);
            if (post.kept) {
                keptNames.push_back(post.name);
                EXPECT_EQ(kept.back()->object(), sender.get());
                EXPECT_EQ(kept.back()->userInfo(), info.get());
            }
        }
        std::vector<std::string> names;
        for (const FRef<FNotification>& notification : kept) {
            names.push_back(notification->name()->cString());
            // Only the vector still holds each kept notification; neither the centre nor the queue
            // has a reference left.
            EXPECT_EQ(notification->retainCount(), 1);
        }
        EXPECT_EQ(names, keptNames);
        // The callback refers to variables of this round, which end with it, so the observer must
        // not hear the posts of the next poster.
        center()->removeObserver(keeper);
    }
}

// Removes its registrations when it goes, as every observer must, and says so in the journal.
class ObserverThatLeaves : public Recorder {
public:
    using Recorder::Recorder;

protected:
    // The registrations go first, while the object still exists as an observer; onGone then
    // records the moment. It must be set before the last release, since calling an empty
    // std::function throws, and an exception leaving a destructor ends the program.
    ~ObserverThatLeaves() override {
        FNotificationCenter::defaultCenter()->removeObserver(this);
        onGone();
    }

public:
    std::function<void()> onGone;
};

TEST_F(NotificationTest, AnObserverReleasedByAnotherDuringAPostIsHeldUntilThePostIsDone) {
    Recorder* first = recorder("first");
    // Held by the test itself so that the reset in the first observer's callback can give up its
    // reference during the post.
    FRef<ObserverThatLeaves> second(new ObserverThatLeaves(&journal, "second"));
    second->onGone = [&] { journal.push_back("second gone"); };
    first->onNotification = [&](FNotification*) { second.reset(); };
    observe(first, "sel", "A", nullptr);
    observe(second.get(), "sel", "A", nullptr);
    post("A", nullptr);
    // "second gone" comes after "second.sel A": the post kept the observer alive past the reset
    // and let it go only when the deliveries were over.
    EXPECT_THAT(journal, ElementsAre("first.sel A", "second.sel A", "second gone"));
    journal.clear();
    // The destructor has removed the registration, so this post finds only the first observer.
    post("A", nullptr);
    EXPECT_THAT(journal, ElementsAre("first.sel A"));
}

TEST_F(NotificationTest, EmptyOrMissingNamesAreNeverDelivered) {
    // Listens to every name and sender, so any delivery at all would leave an entry.
    observe(recorder("all"), "sel", nullptr, nullptr);
    center()->postNotificationName(str(""), nullptr);
    center()->postNotificationName(nullptr, recorder("x"));
    center()->postNotification(nullptr);
    FRef<FNotification> unnamed(new FNotification(nullptr, nullptr, nullptr));
    center()->postNotification(unnamed.get());
    EXPECT_THAT(journal, IsEmpty());
    // A notification made without a name answers an empty string, not null.
    EXPECT_EQ(unnamed->name()->length(), 0u);
}

TEST_F(NotificationTest, RemoveWithNameAndObjectTakesOnlyThatRegistration) {
    Recorder* a = recorder("a");
    Recorder* other = recorder("other");
    FObject* x = recorder("x");
    FObject* y = recorder("y");
    observe(a, "exact", "A", x);
    observe(a, "anySender", "A", nullptr);
    observe(a, "anyName", nullptr, x);
    observe(other, "exact", "A", x);
    center()->removeObserver(a, str("A"), y);    // no such registration
    center()->removeObserver(a, str("B"), x);    // no such registration
    // A null name together with a sender means the registration made with a null name, not all
    // names, so the "A" registration of "other" stays.
    center()->removeObserver(other, nullptr, x); // no such registration
    center()->removeObserver(a, str("A"), x);
    post("A", x);
    EXPECT_THAT(journal, ElementsAre("a.anySender A", "a.anyName A", "other.exact A"));

    journal.clear();
    // Without name and object all remaining registrations of this observer go, here two, and those
    // of others are untouched.
    center()->removeObserver(a);
    post("A", x);
    EXPECT_THAT(journal, ElementsAre("other.exact A"));
}

TEST_F(NotificationTest, Description) {
    FRef<FNotification> bare(new FNotification(str("ServerShutdown"), nullptr, nullptr));
    EXPECT_EQ(bare->description()->cString(),
              addressOf(bare.get()) + " name=ServerShutdown, object=<null>, userInfo=<null>\n");

    FRef<FMutableDictionary> info(new FMutableDictionary());
    // The value comes first and the key second, hence "k : v" in the description.
    info->setObjectForKey(str("v"), str("k"));
    FRef<FNotification> full(new FNotification(str("N"), str("sender"), info.get()));
    EXPECT_EQ(full->description()->cString(),
              addressOf(full.get()) + " name=N, object=sender, userInfo=k : v\n");

    // Long enough to show that the sender's text appears in full, however long it is.
    std::string longText(9000, 'z');
    FRef<FNotification> large(new FNotification(str("N"), str(longText.c_str()), nullptr));
    EXPECT_EQ(large->description()->cString(),
              addressOf(large.get()) + " name=N, object=" + longText + ", userInfo=<null>\n");
    EXPECT_TRUE(bare->className()->isEqualToCString("FNotification"));
}

TEST_F(NotificationTest, NameIsCopied) {
    FRef<FMutableString> name(new FMutableString("Link"));
    FRef<FNotification> notification(new FNotification(name.get(), nullptr, nullptr));
    // The caller's string now reads "LinkDown", while the notification must still say "Link".
    name->appendCString("Down");
    EXPECT_TRUE(notification->name()->isEqualToCString("Link"));
}

TEST_F(NotificationTest, QueueHoldsNotificationsUntilDeliveredThroughItsCentre) {
    FRef<FNotificationCenter> ownCenter(new FNotificationCenter());
    FRef<FNotificationQueue> queue(new FNotificationQueue(ownCenter.get()));
    Recorder* watcher = recorder("watcher");
    ownCenter->addObserver(watcher, str("sel"), nullptr, nullptr);
    // Registered with the default centre, it must stay silent: the queue delivers through the
    // centre it was given.
    observe(recorder("default"), "sel", nullptr, nullptr);

    FRef<FNotification> first(new FNotification(str("first"), nullptr, nullptr));
    queue->enqueueNotification(first.get());
    queue->enqueueNotification(FNotification::notificationWithName(str("second"), nullptr, nullptr));
    // Gives up the test's reference and drains the pool, so from here the queue's own references
    // must keep both notifications alive.
    first.reset();
    FAutoreleasePool::currentPool()->drain();
    EXPECT_FALSE(queue->isEmpty());
    // Delivers one notification per call, oldest first, and ends when the call answers false on
    // the empty queue.
    while (queue->deliverFirstNotification()) {
    }
    EXPECT_THAT(journal, ElementsAre("watcher.sel first", "watcher.sel second"));
    EXPECT_TRUE(queue->isEmpty());
    EXPECT_TRUE(queue->className()->isEqualToCString("FNotificationQueue"));
    EXPECT_TRUE(ownCenter->className()->isEqualToCString("FNotificationCenter"));
}

TEST_F(NotificationTest, DefaultQueueDeliversThroughTheDefaultCentre) {
    FNotificationQueue* queue = FNotificationQueue::defaultQueue();
    EXPECT_EQ(queue, FNotificationQueue::defaultQueue());
    EXPECT_EQ(queue->center(), center());
    EXPECT_EQ(center(), FNotificationCenter::defaultCenter());
}

TEST_F(NotificationTest, ObserverMayGiveUpTheDefaultQueueDuringItsDelivery) {
    Recorder* ending = recorder("ending");
    // Gives up the queue and the centre while both are still busy delivering this very
    // notification, with "Later" still waiting behind it.
    ending->onNotification = [](FNotification*) {
        FNotificationQueue::releaseDefaultQueue();
        FNotificationCenter::releaseDefaultCenter();
    };
    observe(ending, "sel", "ServerShutdown", nullptr);
    FNotificationQueue::defaultQueue()->enqueueNotification(
        FNotification::notificationWithName(str("ServerShutdown"), nullptr, nullptr));
    FNotificationQueue::defaultQueue()->enqueueNotification(
        FNotification::notificationWithName(str("Later"), nullptr, nullptr));
    // The test never delivers by hand; running the loop is what empties the queue, and the
    // shutdown request is journalled after the observer's entry.
    loop->run();
    EXPECT_THAT(journal, ElementsAre("ending.sel ServerShutdown", "requestShutdown"));
}

} // namespace

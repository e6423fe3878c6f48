/*
 * Checks the reference counts, autorelease pool and validity mark of FObject, and the FRef holder
 * built on them, through counts, captured stderr and a journal of destructions. The fixture drains
 * the default pool before and after its tests, so each starts with an empty queue. A Probe adds
 * its name to the fixture's journal when it is destroyed, and the tests read that journal once the
 * pointer may be dead. Tests that damage a mark repair it before the last release, because a
 * damaged object ignores release(). The two default pool tests run in a child process, as they end
 * the process or remove its pool.
 */
#include "app/FConfig.h"
#include "foundation/FLog.h"
#include "foundation/FArray.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FList.h"
#include "foundation/FNumber.h"
#include "foundation/FObject.h"
#include "foundation/FRef.h"
#include "foundation/FString.h"
#include "foundation/FStringTokenizer.h"
#include "foundation/FVoid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Compared with the whole captured text, so a second report or any extra output fails the test as
// surely as a missing one.
const char* const kInvalidMessage = "FATAL ERROR : FObject::invalidObjectHook() called\n";
// Written once for each refused autorelease, so the expected output is this line repeated.
const char* const kArpMessage = "FATAL ERROR : FObject::arpFailureHook() called\n";

// Records its destruction in a journal the test owns, so nothing reads the freed object.
class Probe : public FObject {
public:
    // The journal is borrowed and must outlive the probe; with a null journal the destruction goes
    // unrecorded.
    Probe(std::vector<std::string>* journal, std::string name) : _journal(journal), _name(std::move(name)) {}

    // Makes a live object look invalid without freeing it, so the checks can be tried on memory
    // that still exists.
    void damage(std::uint32_t mark) { setValidityMark(mark); }
    // Must come before the last release: with a damaged mark release() changes nothing and the
    // probe would never be destroyed.
    void repair() { setValidityMark(kValidMark); }

protected:
    // Protected, so a test can neither delete a probe nor put one on the stack; it has to go
    // through release().
    ~Probe() override {
        if (_journal != nullptr) {
            _journal->push_back(_name);
        }
    }

private:
    std::vector<std::string>* _journal;
    std::string _name;
};

// Keeps FObject's description: it must show this class's name.
class NamedProbe : public FObject {
public:
    FString* className() override { return checkedClassName("NamedProbe"); }
};

// Same class name and description for every instance: equal by FObject's rule.
class Twin : public FObject {
public:
    FString* description() override {
        // The override must not hide a damaged mark, so the base version reports it and supplies
        // the text for an invalid object.
        if (!isValid()) {
            return FObject::description();
        }
        return FString::stringWithCString("twin");
    }
};

// Autoreleases the object it holds while it is destroyed.
class Forwarder : public FObject {
public:
    // Takes over the caller's reference without retaining; the autorelease in the destructor gives
    // that same reference back.
    explicit Forwarder(FObject* held) : _held(held) {}

protected:
    ~Forwarder() override { _held->autorelease(); }

private:
    FObject* _held;
};

// Lower-case hex digits without prefix or padding, as they follow 0x in FObject's description.
std::string addressText(const void* object) {
    char text[32];
    std::snprintf(text, sizeof text, "%lx",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(object)));
    return text;
}

// Zero times gives an empty text, which then stands for the expectation that nothing was written.
std::string repeated(const char* line, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += line;
    }
    return text;
}

class ObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes first because the drain goes through this pointer; a fatal failure here also keeps
        // the test body from running.
        ASSERT_NE(FAutoreleasePool::currentPool(), nullptr);
        pool()->drain();
    }
    // The journal is a fixture member and is destroyed after TearDown(), so a probe still queued
    // can safely record its name here.
    void TearDown() override { pool()->drain(); }

    static FAutoreleasePool* pool() { return FAutoreleasePool::currentPool(); }

    std::vector<std::string> journal;
};

// The creator owns the first reference: the count goes 1, 2 with retain(), 1 with the first
// release, and the second release destroys the probe. After that only the journal may be read.
TEST_F(ObjectTest, FreshObjectLivesUntilItsLastRelease) {
    auto* probe = new Probe(&journal, "p");
    EXPECT_EQ(probe->retainCount(), 1);
    EXPECT_EQ(probe->autoreleaseCount(), 0);
    EXPECT_EQ(probe->retain(), probe);
    EXPECT_EQ(probe->retainCount(), 2);
    probe->release();
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(probe->retainCount(), 1);
    probe->release();
    EXPECT_EQ(journal, std::vector<std::string>{"p"});
}

// Inputs and expected outcome of one case. Autoreleases beyond the number of references are
// refused: 2 references and 3 autoreleases give 1 refusal. What remains after the drain is
// references minus accepted autoreleases.
struct AutoreleaseCase {
    int references;
    int autoreleases;
    int refusedAutoreleases;
    bool destroyedByDrain;
    int retainAfterDrain;
};

class AutoreleaseRules : public ObjectTest, public ::testing::WithParamInterface<AutoreleaseCase> {};

// The pool may hold at most as many pending releases as the object has references; a refused
// autorelease reports the ARP failure and leaves the counts alone.
TEST_P(AutoreleaseRules, DrainReleasesOncePerAcceptedAutorelease) {
    const AutoreleaseCase& c = GetParam();
    auto* probe = new Probe(&journal, "p");
    // Starts at 1 because the new object already has one reference.
    for (int i = 1; i < c.references; ++i) {
        probe->retain();
    }
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < c.autoreleases; ++i) {
        // A refused autorelease returns the object as well, so the result does not tell the caller
        // about the refusal.
        EXPECT_EQ(probe->autorelease(), probe);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), repeated(kArpMessage, c.refusedAutoreleases));
    EXPECT_EQ(probe->autoreleaseCount(), c.autoreleases - c.refusedAutoreleases);
    // Autorelease only postpones the release; the retain count stays the same until the drain.
    EXPECT_EQ(probe->retainCount(), c.references);

    pool()->drain();

    // If the drain destroyed the probe, its pointer is dead and only the journal can be asked.
    if (c.destroyedByDrain) {
        EXPECT_EQ(journal, std::vector<std::string>{"p"});
    } else {
        EXPECT_TRUE(journal.empty());
        EXPECT_EQ(probe->retainCount(), c.retainAfterDrain);
        EXPECT_EQ(probe->autoreleaseCount(), 0);
        // Gives back the references the drain left, which shows that the remaining count was real
        // and leaves no object behind.
        for (int i = 0; i < c.retainAfterDrain; ++i) {
            probe->release();
        }
        EXPECT_EQ(journal, std::vector<std::string>{"p"});
    }
}

// With 3 references and 2 autoreleases the drain lowers the count from 3 to 1 and the probe
// survives. With 2 and 3 the third autorelease is refused, and the two accepted ones bring the
// count to 0.
INSTANTIATE_TEST_SUITE_P(Counts, AutoreleaseRules,
                         ::testing::Values(AutoreleaseCase{1, 1, 0, true, 0},
                                           AutoreleaseCase{1, 2, 1, true, 0},
                                           AutoreleaseCase{2, 2, 0, true, 0},
                                           AutoreleaseCase{3, 2, 0, false, 1},
                                           AutoreleaseCase{2, 3, 1, true, 0}));

// The queue holds twice, between, twice. The first entry lowers the count of twice from 2 to 1,
// the second destroys between, and the third takes twice to 0.
TEST_F(ObjectTest, DrainReleasesInQueueOrderAndDestroysAtTheLastEntry) {
    auto* twice = new Probe(&journal, "twice");
    // Without this second reference the second autorelease below would be refused.
    twice->retain();
    twice->autorelease();
    (new Probe(&journal, "between"))->autorelease();
    twice->autorelease();
    pool()->drain();
    // Destroyed by its second entry, after the object queued between the two.
    EXPECT_EQ(journal, (std::vector<std::string>{"between", "twice"}));
}

// The drain destroys the forwarder, whose destructor queues the held object while the drain is
// running. A drain that stopped at the queue length it started with would leave that object
// behind.
TEST_F(ObjectTest, ObjectAutoreleasedDuringTheDrainGoesInTheSameDrain) {
    auto* held = new Probe(&journal, "held");
    (new Forwarder(held))->autorelease();
    pool()->drain();
    EXPECT_EQ(journal, std::vector<std::string>{"held"});
    // The pool's own description confirms that the single drain left no entry.
    EXPECT_EQ(pool()->description()->compare(FString::stringWithCString("0")), 0);
}

// A damaged mark: every checked operation reports it and changes nothing.
TEST_F(ObjectTest, DamagedMarkIsReportedAndLeavesCountsAlone) {
    auto* probe = new Probe(&journal, "p");
    // Two references and one pending release: a wrong step up or down in either count shows, and
    // no single wrong release could destroy the probe.
    probe->retain();
    probe->autorelease();
    const std::string address = addressText(probe);

    struct Operation {
        const char* name;
        std::function<void()> call;
    };
    // Each call runs while stderr is captured and checks its own return value; the loop below
    // checks the message and the counts.
    const std::vector<Operation> operations = {
        {"retain", [&] { EXPECT_EQ(probe->retain(), probe); }},
        {"release", [&] { probe->release(); }},
        {"autorelease", [&] { EXPECT_EQ(probe->autorelease(), probe); }},
        {"className", [&] { EXPECT_STREQ(probe->className()->cString(), "invalid FObject"); }},
        {"description",
         [&] {
             EXPECT_EQ(probe->description()->cString(),
                       "{classDescription=invalidObject;this=0x" + address + "}");
         }},
        {"isEqual", [&] { EXPECT_FALSE(probe->isEqual(probe)); }},
        {"addObject", [&] { pool()->addObject(probe); }},
    };
    // The mark of a destroyed object and a plain zero are both treated as damage.
    for (std::uint32_t mark : {FObject::kDestroyedMark, 0u}) {
        for (const Operation& operation : operations) {
            SCOPED_TRACE(operation.name);
            probe->damage(mark);
            ::testing::internal::CaptureStderr();
            operation.call();
            std::string messages = ::testing::internal::GetCapturedStderr();
            // Repaired before the checks, so that the counts are read from a valid object and the
            // next round starts from the same state.
            probe->repair();
            // Exactly one report for each operation, even where one checked method could call
            // another.
            EXPECT_EQ(messages, kInvalidMessage);
            EXPECT_EQ(probe->retainCount(), 2);
            EXPECT_EQ(probe->autoreleaseCount(), 1);
        }
    }
    EXPECT_TRUE(journal.empty());
    // Carries out the one autorelease made at the start, from 2 to 1. Had a refused autorelease()
    // or addObject() still queued the probe, the count would fall further.
    pool()->drain();
    EXPECT_EQ(probe->retainCount(), 1);
    probe->release();
    EXPECT_EQ(journal, std::vector<std::string>{"p"});
}

// A framework class whose mark a test can overwrite.
template <class T> class Damageable : public T {
public:
    using T::T;
    // The base depends on the template parameter, so the inherited setter is found only through
    // this->.
    void mark(std::uint32_t value) { this->setValidityMark(value); }

protected:
    ~Damageable() override = default;
};

// A new object of one class and the way to overwrite its mark.
struct Marked {
    // Carries the one reference from new; whoever receives it has to release it.
    FObject* object;
    // Remembers the concrete class, which the FObject pointer beside it no longer shows.
    std::function<void(std::uint32_t)> mark;
};

template <class T, class... Arguments> std::function<Marked()> maker(Arguments... arguments) {
    // Captures the arguments by value because the object is made later, when the returned function
    // is called. Pointers are copied as pointers, so what they point to must still exist then.
    return [=] {
        auto* object = new Damageable<T>(arguments...);
        return Marked{object, [object](std::uint32_t value) { object->mark(value); }};
    };
}

// Every class's own className, description and isEqual honour the mark as FObject's do.
TEST_F(ObjectTest, DamagedObjectOfEveryClassAnswersTheNeutralResults) {
    // Left to the pool, which is not drained before TearDown(), so the tokenizer case can still
    // use it when its turn comes.
    FString* words = FString::stringWithCString("a b");
    const struct {
        const char* name;
        std::function<Marked()> make;
    } cases[] = {
        {"FString", maker<FString>("x")},
        {"FMutableString", maker<FMutableString>("x")},
        {"FData", maker<FData>("x", 1u)},
        {"FMutableData", maker<FMutableData>("x", 1u)},
        {"FNumber", maker<FNumber>(5)},
        {"FVoid", maker<FVoid>(std::uintptr_t(5))},
        {"FStringTokenizer", maker<FStringTokenizer>(words, static_cast<FString*>(nullptr))},
        {"FArray", maker<FArray>()},
        {"FMutableArray", maker<FMutableArray>()},
        {"FList", maker<FList>()},
        {"FDictionary", maker<FDictionary>()},
        {"FMutableDictionary", maker<FMutableDictionary>()},
        {"FLog", maker<FLog>()},
        {"FSysLog", maker<FSysLog>()},
        {"FConfig", maker<FConfig>()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [object, mark] = c.make();
        // The name is that of the framework class; the Damageable wrapper does not appear in it.
        EXPECT_STREQ(object->className()->cString(), c.name);
        // True while the mark is good, so the false answer below can only come from the damage.
        EXPECT_TRUE(object->isEqual(object));

        mark(FObject::kDestroyedMark);
        ::testing::internal::CaptureStderr();
        std::string className = object->className()->cString();
        std::string description = object->description()->cString();
        bool equal = object->isEqual(object);
        std::string messages = ::testing::internal::GetCapturedStderr();
        mark(FObject::kValidMark);

        EXPECT_EQ(className, "invalid FObject");
        EXPECT_EQ(description, "{classDescription=invalidObject;this=0x" + addressText(object) + "}");
        EXPECT_FALSE(equal);
        // Three calls were made on the damaged object, so three reports are due and no more.
        EXPECT_EQ(messages, repeated(kInvalidMessage, 3));
        EXPECT_EQ(object->retainCount(), 1);
        object->release();
    }
}

// The drain finds the damaged probe in its queue, reports it once and leaves its reference alone,
// so the count is still 1 and the test has to release it.
TEST_F(ObjectTest, DrainSkipsAQueuedObjectWhoseMarkWasDamaged) {
    auto* probe = new Probe(&journal, "p");
    probe->autorelease();
    probe->damage(FObject::kDestroyedMark);
    ::testing::internal::CaptureStderr();
    pool()->drain();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kInvalidMessage);
    probe->repair();
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(probe->retainCount(), 1);
    probe->release();
    EXPECT_EQ(journal, std::vector<std::string>{"p"});
}

// One release too many while still queued: the drain must not reach the freed object.
TEST_F(ObjectTest, ObjectDestroyedWhileQueuedLeavesThePoolSound) {
    auto* probe = new Probe(&journal, "gone");
    // The count is 1 and the queue holds one entry for it, so the direct release below destroys a
    // probe the pool still lists.
    probe->autorelease();
    (new Probe(&journal, "kept"))->autorelease();
    ::testing::internal::CaptureStderr();
    probe->release();
    pool()->drain();
    // One report for the release and the drain together.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), kInvalidMessage);
    // The direct release destroys gone at once; kept follows when the drain reaches its entry.
    EXPECT_EQ(journal, (std::vector<std::string>{"gone", "kept"}));
}

TEST_F(ObjectTest, ClassNameAndDescription) {
    // FRef takes over the reference from new and gives it up at the end of the test.
    FRef<FObject> plain(new FObject());
    FRef<NamedProbe> named(new NamedProbe());
    EXPECT_STREQ(plain->className()->cString(), "FObject");
    EXPECT_EQ(plain->description()->cString(),
              "{classDescription=FObject;this=0x" + addressText(plain.get()) + "}");
    EXPECT_EQ(named->description()->cString(),
              "{classDescription=NamedProbe;this=0x" + addressText(named.get()) + "}");
    EXPECT_STREQ(pool()->className()->cString(), "FAutoreleasePool");
}

TEST_F(ObjectTest, EqualityOfPlainObjects) {
    FRef<FObject> a(new FObject());
    FRef<FObject> b(new FObject());
    FRef<Twin> twinA(new Twin());
    FRef<Twin> twinB(new Twin());
    EXPECT_FALSE(a->isEqual(nullptr));
    EXPECT_TRUE(a->isEqual(a.get()));
    // Descriptions of plain objects contain their address, so two of them differ.
    EXPECT_FALSE(a->isEqual(b.get()));
    EXPECT_TRUE(twinA->isEqual(twinB.get()));
    // The text twin differs from a description with an address in it, so sharing a base class is
    // not enough.
    EXPECT_FALSE(twinA->isEqual(a.get()));
    EXPECT_FALSE(a->reservedPredicate(a.get()));
}

TEST_F(ObjectTest, RefAdoptsRetainsAndReleases) {
    auto* probe = new Probe(&journal, "p");
    {
        // Adopts the reference from new without retaining, so the count stays 1.
        FRef<Probe> owner(probe);
        EXPECT_EQ(probe->retainCount(), 1);
        FRef<Probe> copy = owner;
        EXPECT_EQ(probe->retainCount(), 2);
        // Copying into a holder of the base class retains just like a copy of the same type.
        FRef<FObject> widened = copy;
        EXPECT_EQ(probe->retainCount(), 3);
        // A move hands the reference over and empties the source, so the count stays 3.
        FRef<Probe> moved = std::move(copy);
        EXPECT_FALSE(copy);
        EXPECT_EQ(moved.get(), probe);
        EXPECT_EQ(probe->retainCount(), 3);
        owner = owner; // self-assignment keeps the object
        moved.reset();
        widened = nullptr;
        // Two of the three holders have let go, 3 to 1, and the self-assignment changed nothing.
        EXPECT_EQ(probe->retainCount(), 1);
        EXPECT_TRUE(journal.empty());
    }
    // Checked outside the block, after the owner's destructor has given up the last reference.
    EXPECT_EQ(journal, std::vector<std::string>{"p"});
}

TEST_F(ObjectTest, RefSetterRetainsTheNewValueBeforeReleasingTheOld) {
    auto* probe = new Probe(&journal, "p");
    FRef<Probe> field(probe);
    // Assigning the held object through a borrowed pointer must not destroy it on the way.
    field = FRef<Probe>::retain(field.get());
    EXPECT_TRUE(journal.empty());
    // Retained to 2, then the old value's release brought it back to 1. In the opposite order the
    // count would have reached 0 and destroyed the probe.
    EXPECT_EQ(probe->retainCount(), 1);

    auto* borrowed = static_cast<Probe*>((new Probe(&journal, "borrowed"))->autorelease());
    // The new value goes from 1 to 2, one for the field and one still owed to the pool, while p
    // loses its only reference.
    field = FRef<Probe>::retain(borrowed);
    EXPECT_EQ(journal, std::vector<std::string>{"p"});
    EXPECT_EQ(borrowed->retainCount(), 2);
    pool()->drain();
    EXPECT_EQ(borrowed->retainCount(), 1);
    // Passes the field's reference to the pool and empties the field; the returned pointer stays
    // good until the next drain.
    EXPECT_EQ(field.autorelease(), borrowed);
    EXPECT_FALSE(field);
    pool()->drain();
    EXPECT_EQ(journal, (std::vector<std::string>{"p", "borrowed"}));
}

// The default pool exists before main and is drained by the last static teardown; after it is
// gone, autorelease does nothing.
TEST(DefaultPoolTest, DrainedAtProcessEnd) {
    // The child never releases the object itself, so the message can come only from the pool.
    // std::exit() is what runs the static teardown.
    EXPECT_EXIT(
        {
            class Announcer : public FObject {
            protected:
                // EXPECT_EXIT matches its pattern against stderr, so the message has to go there.
                ~Announcer() override { std::fputs("drained at exit\n", stderr); }
            };
            (new Announcer())->autorelease();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "drained at exit");
}

TEST(DefaultPoolTest, AutoreleaseWithoutAPoolDoesNothing) {
    // Releasing the pool destroys what it had queued and leaves no current pool. An autorelease
    // then returns the object with no release pending, so the orphan is released by hand. The
    // outcome leaves the child process as its exit code.
    EXPECT_EXIT(
        {
            std::vector<std::string> journal;
            auto* queued = new Probe(&journal, "queued");
            queued->autorelease();
            FAutoreleasePool::currentPool()->release();
            bool ok =
                journal == std::vector<std::string>{"queued"} && FAutoreleasePool::currentPool() == nullptr;
            auto* orphan = new Probe(&journal, "orphan");
            ok = ok && orphan->autorelease() == orphan && orphan->autoreleaseCount() == 0;
            orphan->release();
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

// Runs one co_await shape (named on the command line) on the Qt loop and reports whether every
// object it made was destroyed exactly once and every stored value kept: exit 0 when so, 3 when
// not; a miscompiled shape may also crash. `--list` prints every shape with its kind. The shapes
// are the ones g++ 12 gets wrong when the awaited task suspends, a co_return QCoro moves out of,
// the ones scripts/check-awaits flags only to be safe, and the forms it lets through;
// tests/foundation/await_shapes_test.cpp runs each and the check over this file. Every function
// below is one shape: keep one shape per function.
#include <QCoreApplication>
#include <QCoroTask>
#include <QCoroTimer>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

using namespace std::chrono_literals;

namespace {

int live = 0;
int destroyedTwice = 0;
int lost = 0; // stored values a reader found emptied

/// Counts itself; a second destruction shows as destroyedTwice instead of a lower count.
struct Counted {
    static constexpr int alive = 0x600D;
    int state = alive;
    std::shared_ptr<int> payload = std::make_shared<int>(7);

    Counted() { ++live; }
    Counted(const Counted& other)
        : payload(other.payload)
    {
        ++live;
    }
    Counted(Counted&& other) noexcept
        : payload(std::move(other.payload))
    {
        ++live;
    }
    Counted& operator=(const Counted&) = default;
    Counted& operator=(Counted&&) = default;
    ~Counted()
    {
        if (state != alive) {
            ++destroyedTwice;
        } else {
            --live;
        }
        state = 0;
    }
};

/// An aggregate holding a std::string: the member kind g++ 12 frees twice.
struct Labelled {
    std::string label;
    int count = 0;
};

bool flag = true;

QCoro::Task<void> pause()
{
    auto sleeping = QCoro::sleepFor(1ms);
    co_await sleeping;
}
QCoro::Task<Counted> counted()
{
    auto pausing = pause();
    co_await pausing;
    co_return Counted {};
}
QCoro::Task<bool> truth()
{
    auto pausing = pause();
    co_await pausing;
    co_return true;
}
QCoro::Task<int> number()
{
    auto pausing = pause();
    co_await pausing;
    co_return 1;
}
QCoro::Task<std::string> text()
{
    auto pausing = pause();
    co_await pausing;
    co_return std::string(40, 't');
}
QCoro::Task<int> take(Counted value)
{
    auto pausing = pause();
    co_await pausing;
    co_return value.state == Counted::alive ? 1 : 0;
}
QCoro::Task<int> takeText(std::string value)
{
    auto pausing = pause();
    co_await pausing;
    co_return static_cast<int>(value.size());
}
QCoro::Task<int> takeLabelled(const Labelled& value)
{
    auto pausing = pause();
    co_await pausing;
    co_return static_cast<int>(value.label.size());
}
QCoro::Task<int> runLater(std::function<void()> work)
{
    auto pausing = pause();
    co_await pausing;
    work();
    co_return 1;
}
QCoro::Task<Counted> within(int, QCoro::Task<Counted> task)
{
    auto value = co_await task;
    co_return value;
}
Counted makeCounted()
{
    return Counted {};
}
Labelled makeLabelled()
{
    return Labelled { std::string(40, 'l'), 1 };
}
int size(const Labelled& value)
{
    return static_cast<int>(value.label.size());
}
int use(const Counted& value)
{
    return value.state == Counted::alive ? 1 : 0;
}

// ---- Miscompiled by g++ 12 ----

QCoro::Task<void> ifAwaitsCallResult()
{
    if (co_await truth()) {
        flag = true;
    }
}

QCoro::Task<void> ifNotAwaitsCallResult()
{
    if (!co_await truth()) {
        flag = true;
    }
}

QCoro::Task<void> switchAwaitsCallResult()
{
    switch (co_await number()) {
    case 1:
        flag = true;
        break;
    default:
        break;
    }
}

QCoro::Task<void> ternaryOfAwaitedClassResults()
{
    Counted value = flag ? co_await counted() : co_await counted();
    (void)value;
}

QCoro::Task<void> ternaryOfNamedTasks()
{
    auto first = counted();
    auto second = counted();
    Counted value = flag ? co_await first : co_await second;
    (void)value;
}

QCoro::Task<void> ternaryOfClassArguments()
{
    int got = co_await take(flag ? Counted {} : Counted {});
    (void)got;
}

QCoro::Task<void> ternaryOfStringArguments()
{
    int got = co_await takeText(flag ? std::string(40, 'a') : std::string(40, 'b'));
    (void)got;
}

QCoro::Task<void> bracedAggregateArgument()
{
    int got = co_await takeLabelled(Labelled { std::string(40, 'x'), 1 });
    (void)got;
}

QCoro::Task<void> emptyBracesForAggregate()
{
    int got = co_await takeLabelled({});
    (void)got;
}

QCoro::Task<void> aggregateHoldingAwait()
{
    Labelled value { co_await text(), 1 };
    (void)value;
}

QCoro::Task<void> aggregateBesideAwait()
{
    int got = size(Labelled {}) + co_await number();
    (void)got;
}

QCoro::Task<void> closureCapturingByValue()
{
    Counted kept;
    int got = co_await runLater([kept] { (void)kept; });
    (void)got;
}

QCoro::Task<void> closureMovingIntoCapture()
{
    Counted kept;
    int got = co_await runLater([moved = std::move(kept)] { (void)moved; });
    (void)got;
}

QCoro::Task<void> coroutineLambdaCapturingByValue()
{
    Counted kept;
    int got = co_await [kept]() -> QCoro::Task<int> {
        auto pausing = pause();
        co_await pausing;
        co_return kept.state == Counted::alive ? 1 : 0;
    }();
    (void)got;
}

QCoro::Task<void> conditionAwaitingAfterAnd()
{
    if (flag && co_await truth()) {
        flag = true;
    }
}

// ---- Flagged to be safe: the check cannot see types ----

QCoro::Task<void> declarationCondition()
{
    if (bool yes = co_await truth()) {
        flag = yes;
    }
}

QCoro::Task<void> ternaryOfScalars()
{
    int got = flag ? co_await number() : co_await number();
    (void)got;
}

QCoro::Task<void> bracedClassWithConstructors()
{
    int got = co_await take(Counted {});
    (void)got;
}

// ---- Let through ----

QCoro::Task<void> plainAwait()
{
    Counted value = co_await counted();
    (void)value;
}

QCoro::Task<void> awaitAssigned()
{
    Counted value;
    for (int round = 0; round < 2; ++round) {
        value = co_await counted();
    }
}

QCoro::Task<void> awaitWithCallResultArgument()
{
    int got = co_await take(makeCounted());
    (void)got;
}

QCoro::Task<void> awaitWithConvertedArgument()
{
    int got = co_await takeText("converted from a literal");
    (void)got;
}

QCoro::Task<void> awaitWithReturnedAggregate()
{
    int got = co_await takeLabelled(makeLabelled());
    (void)got;
}

QCoro::Task<void> awaitWithTaskArgument()
{
    Counted value = co_await within(1, counted());
    (void)value;
}

QCoro::Task<void> awaitInsideCallArgument()
{
    int got = use(co_await counted());
    (void)got;
}

QCoro::Task<void> awaitWithReferenceCapture()
{
    Counted kept;
    int got = co_await runLater([&kept] { (void)kept; });
    (void)got;
}

QCoro::Task<void> capturesInsideLambdaBody()
{
    Counted kept;
    int got = co_await runLater([&kept] {
        auto inner = [kept] { return kept.state; };
        (void)inner();
    });
    (void)got;
}

QCoro::Task<void> namedTaskInCondition()
{
    auto asking = truth();
    if (co_await asking) {
        flag = true;
    }
}

QCoro::Task<void> loopConditionAwaits()
{
    int rounds = 0;
    while (rounds < 2 && co_await truth()) {
        ++rounds;
    }
}

QCoro::Task<void> ifElseInsteadOfTernary()
{
    Counted value;
    if (flag) {
        value = co_await counted();
    } else {
        value = co_await counted();
    }
}

QCoro::Task<void> namedTaskOfBracedAggregate()
{
    auto taking = takeLabelled(Labelled { std::string(40, 'x'), 1 });
    int got = co_await taking;
    (void)got;
}

QCoro::Task<void> namedTaskOfCapturingClosure()
{
    Counted kept;
    auto running = runLater([kept] { (void)kept; });
    int got = co_await running;
    (void)got;
}

QCoro::Task<void> awaitedTextThenAggregate()
{
    auto reading = text();
    std::string label = co_await reading;
    Labelled value { label, 1 };
    (void)value;
}

// ---- co_return of a stored value ----

// QCoro's forwarding return_value moves out of a non-const lvalue: the first reader empties the
// stored text and the second finds it gone.
QCoro::Task<void> returnStoredMember()
{
    auto shelf = std::make_shared<Labelled>(makeLabelled());
    auto read = [](std::shared_ptr<Labelled> from) -> QCoro::Task<std::string> {
        auto pausing = pause();
        co_await pausing;
        co_return from->label;
    };
    for (int reader = 0; reader < 2; ++reader) {
        auto reading = read(shelf);
        const std::string got = co_await reading;
        lost += got.size() == 40 ? 0 : 1;
    }
}

QCoro::Task<void> returnCopyOfStoredMember()
{
    auto shelf = std::make_shared<Labelled>(makeLabelled());
    auto read = [](std::shared_ptr<Labelled> from) -> QCoro::Task<std::string> {
        auto pausing = pause();
        co_await pausing;
        std::string copy = from->label;
        co_return copy;
    };
    for (int reader = 0; reader < 2; ++reader) {
        auto reading = read(shelf);
        const std::string got = co_await reading;
        lost += got.size() == 40 ? 0 : 1;
    }
}

struct Shape {
    const char* name;
    const char* kind; // "miscompiled", "flagged", "moved" (QCoro moves it out), "safe"
    QCoro::Task<void> (*run)();
};

const Shape shapes[] = {
    { "ifAwaitsCallResult", "miscompiled", ifAwaitsCallResult },
    { "ifNotAwaitsCallResult", "miscompiled", ifNotAwaitsCallResult },
    { "switchAwaitsCallResult", "miscompiled", switchAwaitsCallResult },
    { "ternaryOfAwaitedClassResults", "miscompiled", ternaryOfAwaitedClassResults },
    { "ternaryOfNamedTasks", "miscompiled", ternaryOfNamedTasks },
    { "ternaryOfClassArguments", "miscompiled", ternaryOfClassArguments },
    { "ternaryOfStringArguments", "miscompiled", ternaryOfStringArguments },
    { "bracedAggregateArgument", "miscompiled", bracedAggregateArgument },
    { "emptyBracesForAggregate", "miscompiled", emptyBracesForAggregate },
    { "aggregateHoldingAwait", "miscompiled", aggregateHoldingAwait },
    { "aggregateBesideAwait", "miscompiled", aggregateBesideAwait },
    { "closureCapturingByValue", "miscompiled", closureCapturingByValue },
    { "closureMovingIntoCapture", "miscompiled", closureMovingIntoCapture },
    { "coroutineLambdaCapturingByValue", "miscompiled", coroutineLambdaCapturingByValue },
    { "ternaryOfScalars", "flagged", ternaryOfScalars },
    { "bracedClassWithConstructors", "flagged", bracedClassWithConstructors },
    { "conditionAwaitingAfterAnd", "miscompiled", conditionAwaitingAfterAnd },
    { "plainAwait", "safe", plainAwait },
    { "awaitAssigned", "safe", awaitAssigned },
    { "awaitWithCallResultArgument", "safe", awaitWithCallResultArgument },
    { "awaitWithConvertedArgument", "safe", awaitWithConvertedArgument },
    { "awaitWithReturnedAggregate", "safe", awaitWithReturnedAggregate },
    { "awaitWithTaskArgument", "safe", awaitWithTaskArgument },
    { "awaitInsideCallArgument", "safe", awaitInsideCallArgument },
    { "awaitWithReferenceCapture", "safe", awaitWithReferenceCapture },
    { "capturesInsideLambdaBody", "safe", capturesInsideLambdaBody },
    { "namedTaskInCondition", "safe", namedTaskInCondition },
    { "declarationCondition", "flagged", declarationCondition },
    { "loopConditionAwaits", "safe", loopConditionAwaits },
    { "ifElseInsteadOfTernary", "safe", ifElseInsteadOfTernary },
    { "namedTaskOfBracedAggregate", "safe", namedTaskOfBracedAggregate },
    { "namedTaskOfCapturingClosure", "safe", namedTaskOfCapturingClosure },
    { "awaitedTextThenAggregate", "safe", awaitedTextThenAggregate },
    { "returnStoredMember", "moved", returnStoredMember },
    { "returnCopyOfStoredMember", "safe", returnCopyOfStoredMember },
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const auto& shape : shapes) {
            std::printf("%s %s\n", shape.name, shape.kind);
        }
        return 0;
    }
    for (const auto& shape : shapes) {
        if (argc == 2 && std::strcmp(argv[1], shape.name) == 0) {
            QCoro::waitFor(shape.run());
            std::printf("%s: %d left, %d destroyed twice, %d stored value(s) lost\n", shape.name, live,
                destroyedTwice, lost);
            return live == 0 && destroyedTwice == 0 && lost == 0 ? 0 : 3;
        }
    }
    std::fprintf(stderr, "usage: %s --list | <shape>\n", argv[0]);
    return 2;
}

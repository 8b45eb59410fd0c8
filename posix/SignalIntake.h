#pragma once

#include <vector>

namespace orvale {

// Signals taken as reads of a descriptor that the program watches beside its other work, from
// whichever thread the host delivers them to. A signal the parent set to be ignored stays ignored
// when it is one of `unlessIgnored`: a script's background job starts with Ctrl-C ignored and
// nohup ignores the hang-up. One instance per process; the handlers go with it.
class SignalIntake {
public:
    struct Setup {
        std::vector<int> always = {};
        std::vector<int> unlessIgnored = {};
        // A second signal of the same kind, before the program has taken the first, ends the
        // program at once as if nothing were handled.
        bool secondEndsAtOnce = false;
    };

    explicit SignalIntake(const Setup& setup);
    ~SignalIntake();
    SignalIntake(const SignalIntake&) = delete;
    SignalIntake& operator=(const SignalIntake&) = delete;

    // Readable while a signal waits; -1 when no descriptor could be made (the signals then keep
    // the action they had).
    [[nodiscard]] int Descriptor() const;

    // The next signal that came, or 0 when none waits. Never blocks.
    [[nodiscard]] int Take();

    // The signals this intake handles.
    [[nodiscard]] const std::vector<int>& Handled() const { return handled_; }

private:
    std::vector<int> handled_;
};

// True when the signal's action is to be ignored.
[[nodiscard]] bool IsIgnored(int signal);

// Ends the process by the signal's own default action, as it would have ended had the signal not
// been taken; exits with 128 + signal should that action not end it.
[[noreturn]] void EndBySignal(int signal);

} // namespace orvale

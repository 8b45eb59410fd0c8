#pragma once

namespace orvale {

// What a window program expects of the user's desktop session, where the environment lacks it
// (su, sudo, cron, a bare Xvfb): a runtime folder of the user's alone, which the toolkit looks
// into at its start, and a session bus only where that folder has one. Without the latter, the
// accessibility bridge would have the bus library start a D-Bus daemon through dbus-launch,
// which outlives the program.
//
// Called once, before the toolkit starts; a runtime folder it had to make is removed when the
// program exits.
void PrepareDesktopSession();

} // namespace orvale

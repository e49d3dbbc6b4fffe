// usrsctp's timers, driven by a thread of ours rather than usrsctp's own, which would tick
// every 10 ms for the life of the process. Ours ticks only while an association is
// registered and for a short while after the last one goes (so that teardown timers still
// free what they hold); an idle process is never woken for it.
#pragma once

namespace rtc::sctp::usrsctp {

// An association was registered: ticking starts, or goes on.
void timersNeeded();
// An association was unregistered: ticking stops a while after the last one.
void timersReleased();

}  // namespace rtc::sctp::usrsctp

// The driver's event notifications on Windows: an asynchronous WMI
// notification query ("select * from EVENT_DATA" in "\\.\ROOT\WMI") whose
// sink the operating system calls on its own threads. Built for Windows only;
// the real Windows devices name it as their event source.
//
// Subscription and cancellation run on a thread of the source's own that
// joins the multithreaded apartment and stays in it while the subscription
// lives, whatever apartment (if any) the calling thread is in: a caller in a
// single-threaded apartment that never pumps messages works the same.
#pragma once

#include <cstdint>

#include "qxplat/event_backend.h"

namespace qx::plat::wmi {

EventSource* Source();

// For tests: what the sinks have seen, process-wide.
struct SinkCounters {
    int64_t created;        // sinks allocated
    int64_t live;           // allocated and not yet destroyed (their count fell to zero)
    int64_t indications;    // Indicate calls
    int64_t notified;       // of which reached the subscriber's notify
    int64_t statusCalls;    // SetStatus calls
    int32_t lastStatusFlags;  // flags and HRESULT of the last SetStatus
    int32_t lastStatus;
    uint32_t setupThread;     // the thread that took the last subscription's steps
    int32_t setupApartment;   // its apartment type then (APTTYPE), -1: none
};
SinkCounters Counters();

// For tests: the sink of a live subscription, as an IWbemObjectSink pointer
// (not referenced for the caller).
void* SinkOf(EventSource::Subscription* subscription);

}  // namespace qx::plat::wmi

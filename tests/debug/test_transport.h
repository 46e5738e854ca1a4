// A transport for the tests, following the contract the debug core fixes:
// it gives the slot its mutex and condition variable, writes a request line
// into the slot, lets the emulation reach its next poll point and reads the
// reply once the state is answered.
//
// Two ways to reach the poll point: step() runs a poll point of the machine
// on this thread (the SIO port's register reads, every 1,024th of which
// polls), or wait() blocks on the condition while the emulation runs on
// another thread.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "debug/dbg_core.h"
#include "debug/services/dbg.h"
#include "devices/sio.h"

class TestTransport {
public:
    TestTransport() {
        dbg_init();  // as start-up does: the machine's poll points reach the dispatcher
        dbg_transport_attach();
        DebugRequestSlot* s = dbg_request_slot();
        s->running.store(1);
        std::lock_guard<std::mutex> lock(*s->mutex);
        s->state = DBG_REQ_IDLE;
    }
    ~TestTransport() {
        dbg_shutdown();
        dbg_transport_detach();
    }

    // Places a request line (cut to 8,191 characters) and marks it pending.
    void post(const std::string& line) {
        DebugRequestSlot* s = dbg_request_slot();
        std::lock_guard<std::mutex> lock(*s->mutex);
        const size_t n = line.size() < kDebugLineSize - 1 ? line.size() : kDebugLineSize - 1;
        std::memcpy(s->line, line.data(), n);
        s->line[n] = '\0';
        s->state = DBG_REQ_PENDING;
    }

    bool answered() {
        DebugRequestSlot* s = dbg_request_slot();
        std::lock_guard<std::mutex> lock(*s->mutex);
        return s->state == DBG_REQ_ANSWERED;
    }

    // The reply text; the slot goes back to idle.
    std::string take_reply() {
        DebugRequestSlot* s = dbg_request_slot();
        std::lock_guard<std::mutex> lock(*s->mutex);
        s->state = DBG_REQ_IDLE;
        const DebugReplyBuffer* r = dbg_reply_buffer();
        return r->text ? std::string(r->text, r->length) : std::string();
    }

    // Runs SIO register reads (a poll point of the machine) until the
    // request is answered; fails after far more accesses than one period.
    std::string request(const std::string& line) {
        post(line);
        for (int i = 0; i < 4 * 1024 && !answered(); ++i) sio_read(0x1F801044u);
        if (!answered()) return "<no answer>";
        return take_reply();
    }

    // Waits (with a deadline) for a request that the emulation answers on
    // another thread.
    std::string request_and_wait(const std::string& line, std::chrono::seconds deadline) {
        post(line);
        DebugRequestSlot* s = dbg_request_slot();
        std::unique_lock<std::mutex> lock(*s->mutex);
        const bool ok = s->cond->wait_for(lock, deadline, [s] {
            return s->state == DBG_REQ_ANSWERED || s->running.load() == 0;
        });
        if (!ok || s->state != DBG_REQ_ANSWERED) return "<no answer>";
        s->state = DBG_REQ_IDLE;
        const DebugReplyBuffer* r = dbg_reply_buffer();
        return r->text ? std::string(r->text, r->length) : std::string();
    }
};

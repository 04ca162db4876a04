/*
 * Runs both ends of a tunnel inside the test process. On the device end, the accept callback
 * starts one thread per tunnel that stays in urb_serve until the tunnel ends, then records the
 * outcome for wait_served. On the PC end, requests go out on the caller's thread while a reader
 * thread cuts the incoming stream into answers and queues them. Callers take answers off that
 * queue by urb_id, so replies may arrive in a different order from the requests. Each class guards
 * its shared state with one mutex and condition variable, and the RUDP library must be initialised
 * before either is built.
 */
#include "tests/sim_devices/urb_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>

namespace devtest {

namespace {
// A failed rudp_init is a fatal failure in global set-up, on which gtest skips the tests instead
// of running them without a library.
struct RudpEnvironment : ::testing::Environment {
    void SetUp() override { ASSERT_EQ(rudp_init(), 0); }
    void TearDown() override { rudp_cleanup(); }
};
// Registration happens during static initialisation, before the tests run; gtest takes ownership
// of the object.
const auto* const env = ::testing::AddGlobalTestEnvironment(new RudpEnvironment);
} // namespace

ServedDevice::ServedDevice(sim::UsbDevicePtr dev) : dev_(std::move(dev))
{
    lis_ = sim::RudpListener::open({}, [this](sim::RudpConnPtr c) {
        std::lock_guard<std::mutex> lk(mu_);
        // Counted here and not in the new thread, so wait_served cannot see zero between the
        // accept and the thread's start.
        running_++;
        threads_.emplace_back([this, c] {
            const sim::UrbServeEnd end = sim::urb_serve(c, *dev_);
            std::lock_guard<std::mutex> lk2(mu_);
            running_--;
            last_ = end;
            cv_.notify_all();
        });
    });
    if (lis_)
        port_ = lis_->port();
}

ServedDevice::~ServedDevice()
{
    lis_.reset(); // resets every tunnel, so the serving threads end
    std::vector<std::thread> ts;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Joined outside the lock: a serving thread takes mu_ once more before it ends, so joining
        // while holding it would deadlock.
        ts.swap(threads_);
    }
    for (auto& t : ts)
        t.join();
}

std::optional<sim::UrbServeEnd> ServedDevice::wait_served(int timeout_ms)
{
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                 [&] { return last_.has_value() && running_ == 0; });
    return last_;
}

PcSide::PcSide(uint16_t port)
{
    rs_ = rudp_connect(htonl(INADDR_LOOPBACK), port);
    // The thread exists only when the connection does, which is why the destructor returns early
    // on a null rs_.
    if (rs_)
        rx_ = std::thread([this] { reader(); });
}

PcSide::~PcSide()
{
    if (!rs_)
        return;
    // The order matters: stopping ends the reader's blocking receive, the join waits for it, and
    // only then may the socket it used be freed.
    rudp_stop(rs_);
    rx_.join();
    rudp_free(rs_);
}

// Reads messages for as long as the tunnel lives; the library's sender also
// needs a reader to take in acknowledgements.
void PcSide::reader()
{
    for (;;) {
        uint8_t head[URB_HEADER_SIZE];
        if (rudp_recv(rs_, head, sizeof head) != int(sizeof head))
            break;
        Answer a;
        a.h = urb_header_unpack(head);
        // Checked before the resize, since the length comes from the wire; after a bad one the
        // next header cannot be found, so reading ends.
        if (a.h.payload_len > URB_PAYLOAD_MAX)
            break;
        a.payload.resize(a.h.payload_len);
        if (a.h.payload_len && rudp_recv(rs_, a.payload.data(), int(a.h.payload_len)) != int(a.h.payload_len))
            break;
        std::lock_guard<std::mutex> lk(mu_);
        q_.push_back(std::move(a));
        cv_.notify_all();
    }
    std::lock_guard<std::mutex> lk(mu_);
    // Every way out of the loop gets here, so waiters wake at once; answers already queued can
    // still be taken.
    ended_ = true;
    cv_.notify_all();
}

bool PcSide::send_bytes(const Bytes& b)
{
    return rs_ && rudp_send_ex(rs_, b.data(), int(b.size())) == 0;
}

uint32_t PcSide::submit(uint32_t pipe, uint32_t xfer_len, const Bytes& payload, uint32_t urb_id, bool use_id)
{
    // The urb_id argument counts only with use_id set. The counter skips 0 when it wraps: after
    // 0xFFFFFFFF comes 1.
    if (!use_id) {
        urb_id = next_id_++;
        if (next_id_ == 0)
            next_id_ = 1;
    }
    URB_HEADER h{};
    h.tag = URB_TAG;
    h.urb_id = urb_id;
    h.pipe = pipe;
    h.xfer_len = xfer_len;
    h.payload_len = uint32_t(payload.size());
    Bytes m(URB_HEADER_SIZE + payload.size());
    urb_header_pack(m.data(), h);
    std::copy(payload.begin(), payload.end(), m.begin() + URB_HEADER_SIZE);
    EXPECT_TRUE(send_bytes(m));
    return urb_id;
}

std::optional<Answer> PcSide::wait(uint32_t urb_id, int timeout_ms)
{
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<Answer> out;
    // The predicate itself removes the match, under the lock. It searches before it looks at
    // ended_, so an answer that came in before the tunnel ended is still delivered.
    cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
        for (auto it = q_.begin(); it != q_.end(); ++it) {
            if (it->h.urb_id == urb_id) {
                out = std::move(*it);
                q_.erase(it);
                return true;
            }
        }
        return ended_;
    });
    return out;
}

std::optional<Answer> PcSide::next(int timeout_ms)
{
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return !q_.empty() || ended_; }) ||
        q_.empty())
        return std::nullopt;
    Answer a = std::move(q_.front());
    q_.pop_front();
    return a;
}

std::size_t PcSide::queued()
{
    std::lock_guard<std::mutex> lk(mu_);
    return q_.size();
}

bool PcSide::wait_ended(int timeout_ms)
{
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return ended_; });
}

Answer PcSide::must(std::optional<Answer> a, const char* what)
{
    if (a)
        return *a;
    ADD_FAILURE() << what << ": no answer";
    Answer none;
    none.h.code = 0xFF;
    return none;
}

Bytes PcSide::control_payload(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                              uint16_t wLength, const Bytes& out)
{
    // The layout is URB_CONTROL_PAD zero bytes, the setup packet, then any OUT data.
    Bytes p(URB_CONTROL_PAD + URB_SETUP_SIZE);
    sim::usb_setup_pack({bmRequestType, bRequest, wValue, wIndex, wLength}, p.data() + URB_CONTROL_PAD);
    p.insert(p.end(), out.begin(), out.end());
    return p;
}

Answer PcSide::control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                       uint16_t wLength, const Bytes& out)
{
    const bool in = (bmRequestType & sim::USB_DIR_IN) != 0;
    const uint32_t id = submit(urb_pipe(URB_PIPE_CONTROL, 0, in), wLength,
                               control_payload(bmRequestType, bRequest, wValue, wIndex, wLength, out));
    return must(wait(id), "control request");
}

Answer PcSide::bulk_out(uint8_t ep, const Bytes& data)
{
    return must(wait(submit(urb_pipe(URB_PIPE_BULK, ep, false), uint32_t(data.size()), data)), "bulk OUT");
}

Answer PcSide::bulk_in(uint8_t ep, uint32_t len)
{
    return must(wait(submit(urb_pipe(URB_PIPE_BULK, ep, true), len)), "bulk IN");
}

Answer PcSide::interrupt_in(uint8_t ep, uint32_t len)
{
    return must(wait(submit(urb_pipe(URB_PIPE_INTERRUPT, ep, true), len)), "interrupt IN");
}

Answer PcSide::clear_halt(uint8_t ep)
{
    // The endpoint address goes in wIndex with its direction bit, so 0x81 and 0x01 name different
    // halts.
    return control(sim::USB_RECIP_ENDPOINT, sim::USB_REQ_CLEAR_FEATURE, sim::USB_FEATURE_ENDPOINT_HALT, ep,
                   0);
}

Bytes PcSide::enumerate()
{
    const uint8_t get = sim::USB_DIR_IN;
    Answer d = control(get, sim::USB_REQ_GET_DESCRIPTOR, sim::USB_DT_DEVICE << 8, 0, 18);
    EXPECT_EQ(d.payload.size(), 18u);
    Answer head = control(get, sim::USB_REQ_GET_DESCRIPTOR, sim::USB_DT_CONFIG << 8, 0, 9);
    if (head.payload.size() < 9) {
        ADD_FAILURE() << "no configuration descriptor";
        return {};
    }
    // Bytes 2 and 3 of the head hold wTotalLength, which sizes the second request.
    const uint16_t total = sim::get16(head.payload.data() + 2);
    Answer all = control(get, sim::USB_REQ_GET_DESCRIPTOR, sim::USB_DT_CONFIG << 8, 0, total);
    EXPECT_EQ(all.payload.size(), total);
    EXPECT_EQ(control(0, sim::USB_REQ_SET_CONFIGURATION, 1, 0, 0).h.code, URB_STATUS_OK);
    return all.payload;
}

} // namespace devtest

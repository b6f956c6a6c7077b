// The single-shot commands: one frame out, then either nothing or one reply
// of fixed length.
#include "protocol/frame.h"
#include "protocol/protocol.h"

namespace tolvex::protocol {

namespace {

// Sends the frame and takes the command's whole reply with one receive into
// the frame's own array, where the frame is no longer needed. Only the
// first byte is judged here; the caller looks at the bytes it names.
int exchange(Channel& ch, Frame& frame, uint32_t reply_length) {
    if (frame.send(ch) != MSR_OK)
        return MSR_ERR_SEND;
    if (!comm_receive(ch, reply_length, frame.bytes))
        return MSR_ERR_RECEIVE;
    if (frame.bytes[0] != esc)
        return MSR_ERR_NO_ESC;
    return MSR_OK;
}

// A command whose reply carries nothing for the caller.
int simple(Channel& ch, uint8_t command, uint32_t reply_length) {
    Frame frame;
    frame.put(esc);
    frame.put(command);
    return exchange(ch, frame, reply_length);
}

} // namespace

int send_only(Channel& ch, uint8_t command) {
    Frame frame;
    frame.put(esc);
    frame.put(command);
    return frame.send(ch);
}

int send_only(Channel& ch, uint8_t command, int param) {
    Frame frame;
    frame.put(esc);
    frame.put(command);
    frame.put_param(param);
    return frame.send(ch);
}

int comm_test(Channel& ch) {
    Frame frame;
    frame.put(esc);
    frame.put(cmd_comm_test);
    const int result = exchange(ch, frame, 2);
    if (result != MSR_OK)
        return result;
    return frame.bytes[1] == 'y' ? MSR_OK : MSR_ERR_REPLY;
}

int ram_test(Channel& ch) {
    return simple(ch, cmd_ram_test, 2);
}

int set_leading_zero(Channel& ch, int track13, int track2) {
    Frame frame;
    frame.put(esc);
    frame.put(cmd_set_leading_zero);
    frame.put_param(track13);
    frame.put_param(track2);
    return exchange(ch, frame, 2);
}

int check_leading_zero(Channel& ch, int* track13, int* track2) {
    if (track13 == nullptr || track2 == nullptr)
        return MSR_ERR_ARGUMENT;
    Frame frame;
    frame.put(esc);
    frame.put(cmd_check_leading_zero);
    const int result = exchange(ch, frame, 3);
    if (result != MSR_OK)
        return result;
    *track13 = frame.bytes[1];
    *track2 = frame.bytes[2];
    return MSR_OK;
}

int select_bpi(Channel& ch, int bpi) {
    Frame frame;
    frame.put(esc);
    frame.put(cmd_select_bpi);
    frame.put_param(bpi);
    return exchange(ch, frame, 2);
}

int set_bpc(Channel& ch, int track1, int track2, int track3) {
    Frame frame;
    frame.put(esc);
    frame.put(cmd_set_bpc);
    frame.put_param(track1);
    frame.put_param(track2);
    frame.put_param(track3);
    return exchange(ch, frame, 5);
}

int set_hico(Channel& ch) {
    return simple(ch, cmd_set_hico, 2);
}
int set_loco(Channel& ch) {
    return simple(ch, cmd_set_loco, 2);
}

int get_co_status(Channel& ch, uint8_t* status) {
    if (status == nullptr)
        return MSR_ERR_ARGUMENT;
    Frame frame;
    frame.put(esc);
    frame.put(cmd_get_co_status);
    const int result = exchange(ch, frame, 2);
    if (result == MSR_OK)
        status[0] = frame.bytes[1];
    return result;
}

int get_device_model(Channel& ch, uint8_t* model) {
    if (model == nullptr)
        return MSR_ERR_ARGUMENT;
    Frame frame;
    frame.put(esc);
    frame.put(cmd_get_device_model);
    const int result = exchange(ch, frame, 3);
    if (result == MSR_OK)
        model[0] = frame.bytes[1];
    return result;
}

int get_firmware_version(Channel& ch, uint8_t* version) {
    if (version == nullptr)
        return MSR_ERR_ARGUMENT;
    Frame frame;
    frame.put(esc);
    frame.put(cmd_get_firmware_version);
    const int result = exchange(ch, frame, 9);
    if (result != MSR_OK)
        return result;
    // The eight bytes go over as they came, NULs included; the NUL behind
    // them makes the buffer a text whatever the device sent.
    for (int i = 0; i < 8; ++i)
        version[i] = frame.bytes[1 + i];
    version[8] = 0;
    return MSR_OK;
}

} // namespace tolvex::protocol

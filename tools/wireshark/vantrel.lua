-- vantrel.lua: Wireshark and tshark dissector for the capture files of the
-- vantrel library (wcid_capture_start(), VANTREL_CAPTURE).
--
--   wireshark -X lua_script:/usr/share/vantrel/wireshark/vantrel.lua FILE
--   tshark -X lua_script:vantrel.lua -r FILE -Y 'vantrel.frame.cmd == 0x21'
-- or copy it into the personal plugins folder (~/.local/lib/wireshark/plugins).
--
-- A capture has two interfaces.  Interface 0 holds the USB transfers as
-- usbmon records: this dissector joins the bulk packets of the data channel
-- into messages (up to the first packet shorter than 64 bytes) and shows
-- each as a command frame (vantrel.frame.*) or a YMODEM block or reply
-- (vantrel.ymodem.*), and every debug-channel packet (vantrel.debug.*).
-- Interface 1 (link type USER0) holds the library's own events
-- (vantrel.event): link states, frames and debug packets as delivered to the
-- host, firmware update steps, diagnostic lines, dropped records.

local vantrel = Proto("vantrel", "vantrel reader link")

local event_names = {
    [1] = "version", [2] = "link", [3] = "frame", [4] = "debug", [5] = "update",
    [6] = "log", [7] = "dropped", [8] = "end", [9] = "start",
}
local step_names = {
    [1] = "begin", [2] = "restart", [3] = "header", [4] = "block", [5] = "eot",
    [6] = "close", [7] = "reply", [8] = "retry", [9] = "cancel", [10] = "can",
    [11] = "result", [12] = "other",
}
local end_names = { [1] = "stopped", [2] = "size bound reached", [3] = "write failed" }
local reason_names = {
    [0] = "ok", [1] = "not started", [2] = "no reader", [3] = "access denied",
    [4] = "busy", [5] = "no driver", [6] = "bad argument", [7] = "in callback",
    [8] = "forked", [9] = "update running", [10] = "no boot loader", [11] = "retries",
    [12] = "cancelled by reader", [13] = "cancelled", [14] = "i/o error",
    [15] = "gone", [16] = "no memory", [17] = "boot loader",
}
local state_names = { [-1] = "closed", [0x2330] = "boot loader", [0x2331] = "run mode",
                      [0x2332] = "run mode" }

local f = {
    event = ProtoField.uint8("vantrel.event", "Event", base.DEC, event_names),
    link_state = ProtoField.int32("vantrel.link.state", "Link state", base.DEC),
    link_name = ProtoField.string("vantrel.link.name", "Link"),
    link_reason = ProtoField.int32("vantrel.link.reason", "Reason", base.DEC, reason_names),
    frame_dir = ProtoField.string("vantrel.frame.dir", "Frame direction"),
    frame_cmd = ProtoField.uint8("vantrel.frame.cmd", "Command", base.HEX),
    frame_len = ProtoField.uint32("vantrel.frame.len", "Payload length", base.DEC),
    frame_payload = ProtoField.bytes("vantrel.frame.payload", "Payload"),
    frame_bad = ProtoField.string("vantrel.frame.bad", "Not a frame"),
    debug_dir = ProtoField.string("vantrel.debug.dir", "Debug direction"),
    debug_len = ProtoField.uint32("vantrel.debug.len", "Debug length", base.DEC),
    debug_data = ProtoField.bytes("vantrel.debug.data", "Debug bytes"),
    ym_type = ProtoField.string("vantrel.ymodem.type", "YMODEM"),
    ym_block = ProtoField.uint8("vantrel.ymodem.block", "Block", base.DEC),
    ym_len = ProtoField.uint32("vantrel.ymodem.len", "Data length", base.DEC),
    ym_crc = ProtoField.uint16("vantrel.ymodem.crc", "CRC", base.HEX),
    ym_name = ProtoField.string("vantrel.ymodem.name", "File"),
    ym_reply = ProtoField.string("vantrel.ymodem.reply", "Reply"),
    up_step = ProtoField.uint8("vantrel.update.step", "Update step", base.DEC, step_names),
    up_block = ProtoField.int32("vantrel.update.block", "Update block", base.DEC),
    up_value = ProtoField.int32("vantrel.update.value", "Update value", base.DEC),
    up_result = ProtoField.int32("vantrel.update.result", "Update result", base.DEC),
    up_reason = ProtoField.int32("vantrel.update.reason", "Update reason", base.DEC, reason_names),
    log = ProtoField.string("vantrel.log", "Log line"),
    version = ProtoField.string("vantrel.version", "Library"),
    dropped = ProtoField.uint32("vantrel.dropped", "Records dropped", base.DEC),
    dropped_total = ProtoField.uint32("vantrel.dropped.total", "Records dropped in all", base.DEC),
    end_why = ProtoField.uint8("vantrel.end", "Capture ended", base.DEC, end_names),
    start_state = ProtoField.int32("vantrel.start.state", "Link state at start", base.DEC),
}
vantrel.fields = f

local function reply_text(bytes)
    local names = { [0x06] = "ACK", [0x15] = "NAK", [0x18] = "CAN", [0x43] = "C" }
    local parts = {}
    for i = 0, bytes:len() - 1 do
        local b = bytes:get_index(i)
        parts[#parts + 1] = names[b] or string.format("0x%02x", b)
    end
    return table.concat(parts, " ")
end

-- A whole message (a Tvb) as a frame, a YMODEM block or a boot loader reply.
local function message_tree(tree, t, dir)
    local n = t:len()
    if n >= 5 and t(0, 1):uint() == 0x5A and t(n - 1, 1):uint() == 0xA5 and
        t(2, 2):le_uint() == n - 5 then
        tree:add(f.frame_dir, dir)
        tree:add(f.frame_cmd, t(1, 1))
        tree:add_le(f.frame_len, t(2, 2))
        if n > 5 then tree:add(f.frame_payload, t(4, n - 5)) end
        return string.format("frame cmd 0x%02x len %d", t(1, 1):uint(), n - 5)
    end
    if dir == "to reader" and n > 0 then
        local first = t(0, 1):uint()
        local size = (first == 0x01 and 128) or (first == 0x02 and 1024) or 0
        if size > 0 and n == size + 5 then
            local block = t(1, 1):uint()
            tree:add(f.ym_type, first == 0x01 and "SOH" or "STX")
            tree:add(f.ym_block, t(1, 1))
            tree:add(f.ym_len, size)
            tree:add(f.ym_crc, t(n - 2, 2))
            if block == 0 then
                local name = t(3, size):stringz()
                tree:add(f.ym_name, name)
                return name == "" and "ymodem closing header" or ("ymodem header " .. name)
            end
            return string.format("ymodem block %d (%d bytes)", block, size)
        end
        if n == 1 and first == 0x04 then
            tree:add(f.ym_type, "EOT")
            return "ymodem EOT"
        end
        if first == 0x18 then
            tree:add(f.ym_type, "CAN")
            return "ymodem CAN"
        end
    end
    if dir == "from reader" and n > 0 and n <= 2 then
        local text = reply_text(t:bytes())
        tree:add(f.ym_reply, text)
        return "reply " .. text
    end
    tree:add(f.frame_bad, string.format("%d bytes", n))
    return string.format("message of %d bytes, not a frame", n)
end

-- The bulk messages, joined on the first pass: per endpoint the bytes so
-- far, and per packet number the message it ended.
local partial = {}
local ended = {}
local debug_packets = {}

function vantrel.init()
    partial = {}
    ended = {}
    debug_packets = {}
end

local function usbmon_packet(tvb, pinfo, tree)
    if tvb:len() < 64 then return end
    local kind = tvb(8, 1):uint()
    local ep = tvb(10, 1):uint()
    local xfer = tvb(9, 1):uint()
    local status = tvb(28, 4):le_int()
    local caplen = tvb(36, 4):le_uint()
    if xfer ~= 3 or tvb:len() < 64 + caplen then return end
    local number = pinfo.number
    if not pinfo.visited then
        -- The host's bytes are in a submission, the reader's in a completion.
        local carries = (ep == 0x01 and kind == 0x53) or (ep == 0x81 and kind == 0x43 and status == 0)
        if carries then
            local buf = partial[ep] or ByteArray.new()
            if caplen > 0 then buf:append(tvb(64, caplen):bytes()) end
            if caplen % 64 ~= 0 or caplen == 0 then
                ended[number] = { bytes = buf, dir = ep == 0x01 and "to reader" or "from reader" }
                partial[ep] = nil
            else
                partial[ep] = buf
            end
        end
        if ((ep == 0x02 and kind == 0x53) or (ep == 0x82 and kind == 0x43 and status == 0)) and
            caplen > 0 then
            debug_packets[number] = ep == 0x02 and "to reader" or "from reader"
        end
    end
    local msg = ended[number]
    local dbg = debug_packets[number]
    if not msg and not dbg then return end
    local sub = tree:add(vantrel, "vantrel")
    if msg then
        local t = msg.bytes:tvb("vantrel message")
        local info = message_tree(sub, t, msg.dir)
        pinfo.cols.info:append(" [" .. info .. "]")
    else
        sub:add(f.debug_dir, dbg)
        sub:add(f.debug_len, caplen)
        sub:add(f.debug_data, tvb(64, caplen))
        pinfo.cols.info:append(string.format(" [debug %d bytes]", caplen))
    end
end

local usb_urb_type = Field.new("usb.urb_type")

local vantrel_usb = Proto("vantrel_usb", "vantrel bulk messages")
function vantrel_usb.dissector(tvb, pinfo, tree)
    if usb_urb_type() then usbmon_packet(tvb, pinfo, tree) end
end
register_postdissector(vantrel_usb)

-- The library's events (interface 1).
function vantrel.dissector(tvb, pinfo, tree)
    if tvb:len() < 12 then return 0 end
    pinfo.cols.protocol = "vantrel"
    local kind = tvb(0, 1):uint()
    local step = tvb(1, 1):uint()
    local a = tvb(4, 4):le_int()
    local b = tvb(8, 4):le_int()
    local rest = tvb:len() > 12 and tvb(12) or nil
    local sub = tree:add(vantrel, tvb(), "vantrel event")
    sub:add(f.event, tvb(0, 1))
    local info = event_names[kind] or "event"
    if kind == 1 then
        local text = rest and rest:string() or ""
        sub:add(f.version, text)
        info = "library " .. text
    elseif kind == 2 or kind == 9 then
        local field = kind == 2 and f.link_state or f.start_state
        sub:add_le(field, tvb(4, 4))
        local name = state_names[a] or string.format("0x%04x", a)
        sub:add(f.link_name, name)
        if kind == 2 then
            sub:add_le(f.link_reason, tvb(8, 4))
            info = a < 0 and ("link closed: " .. (reason_names[b] or tostring(b)))
                or string.format("link open: %s (2e3c:%04x)", name, a)
        else
            info = string.format("capture start, link %s, bound %d KiB", name, b)
        end
    elseif kind == 3 then
        sub:add(f.frame_dir, "delivered")
        sub:add(f.frame_cmd, tvb(4, 1))
        sub:add_le(f.frame_len, tvb(8, 4))
        if rest then sub:add(f.frame_payload, rest) end
        info = string.format("delivered frame cmd 0x%02x len %d", a, b)
    elseif kind == 4 then
        sub:add(f.debug_dir, "delivered")
        sub:add_le(f.debug_len, tvb(8, 4))
        if rest then sub:add(f.debug_data, rest) end
        info = string.format("delivered debug %d bytes", b)
    elseif kind == 5 then
        sub:add(f.up_step, tvb(1, 1))
        local name = step_names[step] or tostring(step)
        if step == 4 or step == 3 or step == 8 then
            sub:add_le(f.up_block, tvb(4, 4))
            if step ~= 8 then sub:add(f.ym_block, a % 256) end
        elseif step == 11 then
            sub:add_le(f.up_result, tvb(4, 4))
            sub:add_le(f.up_reason, tvb(8, 4))
        else
            sub:add_le(f.up_value, tvb(4, 4))
        end
        if step == 1 and rest then sub:add(f.ym_name, rest:string()) end
        if step == 7 and rest then sub:add(f.ym_reply, reply_text(rest:bytes())) end
        info = "update " .. name
        if step == 4 then info = info .. " " .. a end
        if step == 7 then info = info .. (a < 0 and " none in time" or (" " .. reply_text(rest and rest:bytes() or ByteArray.new()))) end
        if step == 11 then info = info .. " " .. a .. " (" .. (reason_names[b] or tostring(b)) .. ")" end
    elseif kind == 6 then
        local text = rest and rest:string() or ""
        sub:add(f.log, text)
        info = "log: " .. text
    elseif kind == 7 then
        sub:add_le(f.dropped, tvb(4, 4))
        sub:add_le(f.dropped_total, tvb(8, 4))
        info = string.format("%d records dropped (%d in all)", a, b)
    elseif kind == 8 then
        sub:add(f.end_why, tvb(1, 1))
        sub:add_le(f.dropped_total, tvb(4, 4))
        info = "capture ended: " .. (end_names[step] or tostring(step))
    end
    pinfo.cols.info = info
    return tvb:len()
end

local encaps = wtap_encaps or wtap
DissectorTable.get("wtap_encap"):add(encaps.USER0, vantrel)

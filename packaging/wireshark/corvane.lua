-- Wireshark dissector for Corvane's audio datagrams (docs/wire-format.md).
--
-- Load it for one run:   tshark -X lua_script:corvane.lua -r capture.pcap
-- or install it into a Lua plugin folder (cmake --install does; "Help > About > Folders"
-- in Wireshark lists them). Corvane has no fixed port, so datagrams are recognised by their
-- first four bytes ("1VRC"); a datagram too short or too broken for that can be decoded with
-- "Decode As... > CORVANE" or the protocol's "UDP ports" preference.

local corvane = Proto("corvane", "Corvane audio datagram")

local MAGIC = 0x43525631
local HEADER = 12
local MAX_SAMPLES = 4096
local MAX_SIZE = HEADER + 2 * MAX_SAMPLES

local f = corvane.fields
f.magic = ProtoField.uint32("corvane.magic", "Magic", base.HEX, nil, nil, "0x43525631, the bytes \"1VRC\"")
f.sequence = ProtoField.uint32("corvane.sequence", "Sequence", base.DEC)
f.sample_count = ProtoField.uint16("corvane.sample_count", "Sample count", base.DEC)
f.rate_hundreds = ProtoField.uint16("corvane.rate_hundreds", "Sample rate / 100", base.DEC)
f.rate = ProtoField.uint32("corvane.rate", "Sample rate (Hz)", base.DEC)
f.duration = ProtoField.double("corvane.duration_ms", "Block duration (ms)")
f.samples = ProtoField.bytes("corvane.samples", "Samples")
f.sample = ProtoField.int16("corvane.sample", "Sample", base.DEC)
f.peak = ProtoField.uint16("corvane.peak", "Peak (largest absolute sample)", base.DEC)
f.peak_dbfs = ProtoField.double("corvane.peak_dbfs", "Peak (dBFS)")
f.ignored = ProtoField.bytes("corvane.ignored", "Ignored bytes after the samples")
f.expected = ProtoField.uint32("corvane.expected_sequence", "Expected sequence", base.DEC)
f.gap = ProtoField.int32("corvane.gap", "Sequence gap", base.DEC, nil, nil,
    "Datagrams missing before this one in its direction (negative: late or repeated)")
f.malformed = ProtoField.string("corvane.malformed", "Malformed")
f.captured = ProtoField.uint16("corvane.captured_samples", "Samples in the capture", base.DEC, nil, nil,
    "Samples the capture holds; fewer than the sample count when the capture's snap length cut the datagram")

local ef = {
    malformed = ProtoExpert.new("corvane.malformed.expert", "Malformed Corvane datagram (a receiver drops it)",
        expert.group.MALFORMED, expert.severity.ERROR),
    gap = ProtoExpert.new("corvane.gap.expert", "Datagrams missing before this one",
        expert.group.SEQUENCE, expert.severity.WARN),
    late = ProtoExpert.new("corvane.late.expert", "Late or repeated datagram",
        expert.group.SEQUENCE, expert.severity.WARN),
    restart = ProtoExpert.new("corvane.restart.expert", "The sender's numbering restarted",
        expert.group.SEQUENCE, expert.severity.NOTE),
    ignored = ProtoExpert.new("corvane.ignored.expert", "Bytes beyond the samples are ignored",
        expert.group.PROTOCOL, expert.severity.NOTE),
    cut = ProtoExpert.new("corvane.cut.expert", "The capture holds only part of this datagram (snap length)",
        expert.group.UNDECODED, expert.severity.NOTE),
}
corvane.experts = { ef.malformed, ef.gap, ef.late, ef.restart, ef.ignored, ef.cut }

corvane.prefs.ports = Pref.range("UDP ports", "", "UDP ports always decoded as Corvane", 65535)

-- Sequence state per direction (source address and port to destination address and port),
-- built on the first pass; each frame keeps what it saw then, so later passes agree.
local highest = {}
local frames = {}

function corvane.init()
    highest = {}
    frames = {}
end

local function sequenceState(pinfo, sequence)
    local known = frames[pinfo.number]
    if known then
        return known
    end

    local key = tostring(pinfo.src) .. ":" .. pinfo.src_port .. ">" .. tostring(pinfo.dst) .. ":" .. pinfo.dst_port
    local state = {}
    local last = highest[key]

    if last ~= nil then
        state.expected = (last + 1) % 4294967296
        local gap = (sequence - state.expected) % 4294967296
        if gap >= 2147483648 then
            gap = gap - 4294967296
        end
        state.gap = gap
        -- Far behind: not a late datagram but a sender that started counting again.
        state.restart = gap < -1000
        if gap >= 0 or state.restart then
            highest[key] = sequence
        end
    else
        highest[key] = sequence
    end

    frames[pinfo.number] = state
    return state
end

local function flag(tree, item, reason, pinfo)
    tree:add(f.malformed, reason):set_generated()
    item:add_proto_expert_info(ef.malformed, "Malformed Corvane datagram: " .. reason)
    pinfo.cols.info:set("Corvane, malformed: " .. reason)
end

function corvane.dissector(tvb, pinfo, tree)
    -- A datagram is judged by its length on the wire; a capture with a short snap length
    -- (tcpdump -s 96) holds only its start, and that is no fault of the datagram's.
    local length = tvb:reported_length_remaining()
    local captured = tvb:len()
    pinfo.cols.protocol = "CORVANE"
    local root = tree:add(corvane, tvb(), "Corvane audio datagram")

    -- The same rules, in the same order, as a receiver applies (it reads at most 8204 bytes).
    local read = math.min(length, MAX_SIZE)

    if read < HEADER then
        flag(root, root, "too short (" .. length .. " bytes, a header is 12)", pinfo)
        return captured
    end
    if captured < HEADER then
        root:add_proto_expert_info(ef.cut, "The capture holds " .. captured .. " of this datagram's " .. length .. " bytes, not even its header")
        pinfo.cols.info:set("Corvane, header not captured")
        return captured
    end

    local magic = tvb(0, 4):le_uint()
    root:add_le(f.magic, tvb(0, 4))
    local sequence = tvb(4, 4):le_uint()
    root:add_le(f.sequence, tvb(4, 4))
    local count = tvb(8, 2):le_uint()
    local countItem = root:add_le(f.sample_count, tvb(8, 2))
    local hundreds = tvb(10, 2):le_uint()
    root:add_le(f.rate_hundreds, tvb(10, 2))
    root:add(f.rate, hundreds * 100):set_generated()

    if magic ~= MAGIC then
        flag(root, root, "wrong magic", pinfo)
        return captured
    end
    if count == 0 then
        flag(root, countItem, "no samples (sample count 0)", pinfo)
        return captured
    end
    if count > MAX_SAMPLES then
        flag(root, countItem, "too many samples (" .. count .. ", at most 4096)", pinfo)
        return captured
    end
    if read < HEADER + 2 * count then
        flag(root, countItem, "truncated (" .. length .. " bytes, " .. count .. " samples need " .. (HEADER + 2 * count) .. ")", pinfo)
        return captured
    end

    if hundreds > 0 then
        root:add(f.duration, count * 1000.0 / (hundreds * 100)):set_generated()
    end

    -- The samples the capture holds.
    local inCapture = math.min(count, math.floor((captured - HEADER) / 2))
    root:add(f.captured, inCapture):set_generated()
    local peak = 0
    if inCapture > 0 then
        local samplesItem = root:add(f.samples, tvb(HEADER, 2 * inCapture))
        if inCapture < count then
            samplesItem:set_text("Samples (" .. count .. ", of which the capture holds " .. inCapture .. ")")
        else
            samplesItem:set_text("Samples (" .. count .. ")")
        end
        for i = 0, inCapture - 1 do
            local range = tvb(HEADER + 2 * i, 2)
            local v = range:le_int()
            samplesItem:add_le(f.sample, range)
            if math.abs(v) > peak then
                peak = math.abs(v)
            end
        end
        root:add(f.peak, peak):set_generated()
        if peak > 0 then
            root:add(f.peak_dbfs, 20 * math.log(peak / 32768, 10)):set_generated()
        end
    end

    if length > HEADER + 2 * count then
        if captured > HEADER + 2 * count then
            root:add(f.ignored, tvb(HEADER + 2 * count)):add_proto_expert_info(ef.ignored)
        else
            root:add_proto_expert_info(ef.ignored)
        end
    end

    local info = "Corvane seq=" .. sequence .. " n=" .. count .. " rate=" .. (hundreds * 100)
    if captured < length then
        root:add_proto_expert_info(ef.cut, "The capture holds " .. captured .. " of this datagram's " .. length .. " bytes: "
            .. inCapture .. " of " .. count .. " samples decoded, the peak is theirs")
        info = info .. " [capture cut]"
    end

    local state = sequenceState(pinfo, sequence)
    if state.expected ~= nil then
        root:add(f.expected, state.expected):set_generated()
        local gapItem = root:add(f.gap, state.gap):set_generated()
        if state.restart then
            gapItem:add_proto_expert_info(ef.restart)
            info = info .. " [restart]"
        elseif state.gap > 0 then
            gapItem:add_proto_expert_info(ef.gap, state.gap .. " datagram(s) missing before this one")
            info = info .. " [" .. state.gap .. " missing]"
        elseif state.gap < 0 then
            gapItem:add_proto_expert_info(ef.late)
            info = info .. " [late]"
        end
    end
    pinfo.cols.info:set(info)
    return captured
end

local function heuristic(tvb, pinfo, tree)
    if tvb:len() < 4 or tvb(0, 4):le_uint() ~= MAGIC then
        return false
    end
    corvane.dissector(tvb, pinfo, tree)
    return true
end

corvane:register_heuristic("udp", heuristic)

local udpPorts = DissectorTable.get("udp.port")
udpPorts:add_for_decode_as(corvane)
local registeredPorts = ""

function corvane.prefs_changed()
    if registeredPorts ~= "" then
        udpPorts:remove(registeredPorts, corvane)
    end
    registeredPorts = tostring(corvane.prefs.ports)
    if registeredPorts ~= "" then
        udpPorts:add(registeredPorts, corvane)
    end
end

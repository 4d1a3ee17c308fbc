-- A free-client bus script: polls unit 1 of a Modbus TCP server (the demo server
-- examples/modbus_demo_server.py) and shows three of its registers on BACnet.
-- app.conf carries this text as the member "modbus_poll" of "script" (keep the
-- two alike).
--
-- Device 1 of the bus has the points of app.conf in this order:
--   1 "temperature" AI  <- holding 0, in tenths
--   2 "setpoint"    AV  <- holding 10, in tenths; a BACnet write goes to holding 10
--   3 "pump"        BI  <- bit 0 of holding 11
--
-- The pattern to follow in any bus script:
--   * every call leaves exactly one continuation (an exchange or a timer);
--   * every reply is checked before it is used; anything wrong counts as a failure;
--   * after a failure the device goes offline, orvel.tcpreset() drops the
--     connection (a closed or restarted server otherwise fails every later
--     exchange at once), and the script waits longer after each failure in a
--     row before it connects again;
--   * every point the configuration maps gets a value from the field.
local UNIT = 1
local POLL_MS = 1000       -- poll period while the server answers
local BACKOFF_MIN_MS = 500 -- first wait after a failure, doubled per failure
local BACKOFF_MAX_MS = 8000
local TIMEOUT_MS = 1000    -- one exchange

local tid = 0
local backoff = 0

-- A Modbus TCP request: the MBAP header (transaction, protocol 0, length, unit)
-- before the PDU.
local function request(pdu)
  tid = (tid + 1) % 65536
  return string.pack(">I2I2I2B", tid, 0, #pdu + 1, UNIT) .. pdu
end

-- True when data is the answer of the request just sent with function fn and
-- len bytes in all; an exception answer (fn + 0x80) is a failure too.
local function answer_ok(data, fn, len)
  if #data ~= len then return false end
  local t, proto, n, unit, f = string.unpack(">I2I2I2BB", data)
  return t == tid and proto == 0 and n == len - 6 and unit == UNIT and f == fn
end

local poll

-- The server is gone, closed the connection or answered nonsense.
local function failed(bus)
  orvel.onoff(1, false)
  orvel.tcpreset()
  backoff = math.min(backoff == 0 and BACKOFF_MIN_MS or backoff * 2, BACKOFF_MAX_MS)
  orvel.timer(nil, backoff, poll)
end

-- Poll again in POLL_MS, or after 50 ms when a BACnet write comes meanwhile.
local function again()
  backoff = 0
  orvel.timer(50, POLL_MS, poll)
end

local function written(bus, result, data)
  -- Function 06 echoes address and value: 12 bytes.
  if result ~= 0 or not answer_ok(data, 6, 12) then return failed(bus) end
  poll(bus)  -- read the new value back at once
end

local function answered(bus, result, data)
  -- result: 0 when the reply came; a negative orvel.tcperror_* otherwise
  -- (time-out, closed, send or connect failure).
  if result ~= 0 or not answer_ok(data, 3, 9 + 2 * 12) then return failed(bus) end
  local r = { string.unpack(">" .. string.rep("i2", 12), data, 10) }
  orvel.updatepoint(1, 1, r[1] / 10)
  orvel.updatepoint(1, 2, r[11] / 10)
  -- Binary points take Lua's truth, and 0 is true: compare.
  orvel.updatepoint(1, 3, r[12] & 1 == 1)
  orvel.onoff(1, true)
  -- A BACnet write of the set point waiting? Send it before the next poll.
  local value = orvel.getwrite(1, 2)
  if value then
    local raw = math.floor(value * 10 + 0.5)
    if raw >= -32768 and raw <= 32767 then
      orvel.sndrcvtcp(request(string.pack(">BI2i2", 6, 10, raw)), 12, 12, TIMEOUT_MS, written)
      return
    end
  end
  again()
end

function poll(bus)
  -- Holding registers 0..11 in one read: 9 bytes of header and count, then 24.
  orvel.sndrcvtcp(request(string.pack(">BI2I2", 3, 0, 12)), 9 + 2 * 12, 9 + 2 * 12, TIMEOUT_MS, answered)
end

-- The chunk returns the bus types it serves and the startup function.
return orvel.interface_tcp, function(bus)
  poll(bus)
end

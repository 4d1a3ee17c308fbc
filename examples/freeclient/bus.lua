-- A free-client bus script: polls a Modbus TCP server (unit 1) for holding
-- registers 0 and 1 and shows them on BACnet; a BACnet write of the set
-- point goes to holding register 5. app.conf carries this text as the
-- member "modbus_poll" of "script" (keep the two alike).
--
-- Device 1 of the bus has the points of app.conf in this order:
--   1 "temperature" AI  <- register 0, in tenths
--   2 "setpoint"    AV  -> register 5 (BACnet writes)
--   3 "alarm"       BI  <- bit 0 of register 1
local tid = 0

-- A Modbus TCP request: the MBAP header (transaction, protocol 0, length,
-- unit) before the PDU.
local function request(pdu)
  tid = (tid + 1) % 65536
  return string.pack(">I2I2I2B", tid, 0, #pdu + 1, 1) .. pdu
end

local poll

local function answered(bus, result, data)
  -- result is 0 when the 13 bytes of a read reply came; a negative
  -- orvel.tcperror_* otherwise (time-out, closed, send or connect failure).
  if result == 0 and #data == 13 then
    local r0, r1 = string.unpack(">I2I2", data, 10)
    orvel.updatepoint(1, 1, r0 / 10)
    -- Binary points take Lua's truth: 0 is true, so compare.
    orvel.updatepoint(1, 3, r1 & 1 == 1)
    orvel.onoff(1, true)
  else
    orvel.onoff(1, false)
  end
  -- A BACnet write waiting? Send it before the next poll.
  local device, point, value = orvel.firstwrite()
  if point == 2 and value then
    orvel.sndrcvtcp(request(string.pack(">BI2I2", 6, 5, math.floor(value))), 12, 12, 1000,
                    function() orvel.timer(nil, 0, poll) end)
    return
  end
  -- Every call must leave exactly one continuation: poll again in 1 s, or
  -- after 50 ms when a BACnet write comes meanwhile.
  orvel.timer(50, 1000, poll)
end

function poll(bus)
  -- Read 2 holding registers from 0; wait for exactly 13 bytes, 1 s at most.
  orvel.sndrcvtcp(request(string.pack(">BI2I2", 3, 0, 2)), 13, 13, 1000, answered)
end

-- The chunk returns the bus types it serves and the startup function.
return orvel.interface_tcp, function(bus)
  poll(bus)
end

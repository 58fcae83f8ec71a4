-- ZpAnswerSignatures: the signature file served beside a kill-switch
-- answer (the answer's address plus ".sig"), made by the publisher and
-- checked by VoServiceStatus when KillSwitch.PublicKey is set.
--
-- A signature file is five lines of text, each ending in "\n":
--
--   zephyn-answer-signature 2
--   path zephyn/7.0:v2.1.0/win/en_us/flickr.json
--   issued 2027-01-04T06:00:00Z
--   expires 2027-02-01T00:00:00Z
--   ed25519 <base64 of the 64-byte Ed25519 signature>
--
-- `path` is the answer's path below KillSwitch.ServerAddress, as the
-- checker asks for it; `issued` and `expires` UTC times. The signature
-- covers the lines before it, exactly as written, followed by the answer's
-- bytes: so an answer counts only for the path it was signed for, only
-- until it expires, only byte for byte, and its issue time cannot be
-- changed. The first format has no `issued` line (four lines, header
-- "zephyn-answer-signature 1"); it still verifies, as issued at
-- 1970-01-01T00:00:00Z, the oldest time there is.
--
--   verify { signature =, path =, body =, publicKeys =, now = }
--       true and the issue time (seconds since 1970), or nil and the
--       reason; publicKeys is one base64 public key or several separated
--       by blanks (any of them may have signed)
--   sign { secretKeyFile =, path =, body =, expires =, issued = }  the
--       signature file's text; times in seconds since 1970 (UTC); without
--       `issued`, a file of the first format
--   generateKeyFile (path)      writes a new secret key file (mode 0600),
--                               returns its public key
--   isPublicKey (text)          whether text is one public key
--   publicKeys (text)           the list of keys in text, or nil when
--                               there is none or one is not a key
--   parseTime (text), formatTime (seconds)   the UTC times of the file

---@param natives table  killswitch_signatures.cpp: verifyDetached, isPublicKey, generateKeyFile, signWithKeyFile
local natives = ...

local type, tonumber, ipairs, floor, format = type, tonumber, ipairs, math.floor, string.format
local gmatch, match = string.gmatch, string.match

local HEADER_1 = "zephyn-answer-signature 1\n"
local HEADER_2 = "zephyn-answer-signature 2\n"
local NOT_A_FILE = "not a signature file (zephyn-answer-signature 1 or 2)"
local TIME_PATTERN = "^(%d%d%d%d)%-(%d%d)%-(%d%d)T(%d%d):(%d%d):(%d%d)Z$"

-- Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
local function daysFromCivil(y, m, d)
  if m <= 2 then y = y - 1 end
  local era = floor(y / 400)
  local yoe = y - era * 400
  local mp = (m + 9) % 12
  local doy = floor((153 * mp + 2) / 5) + d - 1
  local doe = yoe * 365 + floor(yoe / 4) - floor(yoe / 100) + doy
  return era * 146097 + doe - 719468
end

local function civilFromDays(z)
  z = z + 719468
  local era = floor(z / 146097)
  local doe = z - era * 146097
  local yoe = floor((doe - floor(doe / 1460) + floor(doe / 36524) - floor(doe / 146096)) / 365)
  local doy = doe - (365 * yoe + floor(yoe / 4) - floor(yoe / 100))
  local mp = floor((5 * doy + 2) / 153)
  local d = doy - floor((153 * mp + 2) / 5) + 1
  local m = mp < 10 and mp + 3 or mp - 9
  return yoe + era * 400 + (m <= 2 and 1 or 0), m, d
end

---@param text string
---@return number|nil seconds
local function parseTime(text)
  if type(text) ~= "string" then return nil end
  local y, mo, d, h, mi, s = match(text, TIME_PATTERN)
  if not y then return nil end
  y, mo, d, h, mi, s = tonumber(y), tonumber(mo), tonumber(d), tonumber(h), tonumber(mi), tonumber(s)
  if mo < 1 or mo > 12 or d < 1 or h > 23 or mi > 59 or s > 59 then return nil end
  local days = daysFromCivil(y, mo, d)
  local cy, cm = civilFromDays(days)
  if cy ~= y or cm ~= mo then return nil end  -- 2027-02-30
  return days * 86400 + h * 3600 + mi * 60 + s
end

---@param seconds number
---@return string
local function formatTime(seconds)
  seconds = floor(seconds)
  local days = floor(seconds / 86400)
  local rest = seconds - days * 86400
  local y, m, d = civilFromDays(days)
  return format("%04d-%02d-%02dT%02d:%02d:%02dZ", y, m, d, floor(rest / 3600), floor(rest % 3600 / 60), rest % 60)
end

-- The lines that the signature covers (without the answer's bytes).
local function signedLines(path, issued, expires)
  if issued == nil then
    return HEADER_1 .. "path " .. path .. "\nexpires " .. expires .. "\n"
  end
  return HEADER_2 .. "path " .. path .. "\nissued " .. issued .. "\nexpires " .. expires .. "\n"
end

---@param text string
---@return string[]|nil
local function publicKeys(text)
  if type(text) ~= "string" then return nil end
  local keys = {}
  for key in gmatch(text, "%S+") do
    if not natives.isPublicKey(key) then return nil end
    keys[#keys + 1] = key
  end
  if #keys == 0 then return nil end
  return keys
end

-- The fields of a signature file of either format, or nil.
local function parse(text)
  local path, expires, signature = match(text,
    "^zephyn%-answer%-signature 1\npath ([^\n]*)\nexpires ([^\n]*)\ned25519 ([A-Za-z0-9+/]+=*)\n$")
  if path then return path, nil, expires, signature end
  local issued
  path, issued, expires, signature = match(text,
    "^zephyn%-answer%-signature 2\npath ([^\n]*)\nissued ([^\n]*)\nexpires ([^\n]*)\ned25519 ([A-Za-z0-9+/]+=*)\n$")
  return path, issued, expires, signature
end

---@param args table  signature, path, body, publicKeys, now
---@return boolean|nil ok
---@return number|string issuedOrReason
local function verify(args)
  local path, issued, expires, signature = parse(args.signature or "")
  if not path then
    return nil, NOT_A_FILE
  end
  if path ~= args.path then
    return nil, "the signature is for another path (" .. path .. ")"
  end
  local issuedAt = issued == nil and 0 or parseTime(issued)
  if not issuedAt then
    return nil, "the signature's issue time is not a UTC time (" .. issued .. ")"
  end
  local expiry = parseTime(expires)
  if not expiry then
    return nil, "the signature's expiry is not a UTC time (" .. expires .. ")"
  end
  if args.now >= expiry then
    return nil, "the signature expired at " .. expires
  end
  local message = signedLines(path, issued, expires) .. args.body
  for _, key in ipairs(publicKeys(args.publicKeys) or {}) do
    if natives.verifyDetached(message, signature, key) then return true, issuedAt end
  end
  return nil, "the signature does not match the answer and KillSwitch.PublicKey"
end

---@param args table  secretKeyFile, path, body, expires, issued
---@return string
local function sign(args)
  local lines = signedLines(args.path, args.issued and formatTime(args.issued), formatTime(args.expires))
  local signature = natives.signWithKeyFile(args.secretKeyFile, lines .. args.body)
  return lines .. "ed25519 " .. signature .. "\n"
end

---@class ZpAnswerSignatures
local M = {}
M.verify = verify
M.sign = sign
M.generateKeyFile = natives.generateKeyFile
M.isPublicKey = natives.isPublicKey
M.publicKeys = publicKeys
M.parseTime = parseTime
M.formatTime = formatTime

return M

//! A small JSON value and a strict parser for it: the helper's events are small, and a
//! dependency would keep the crate from building offline.

use std::fmt;
use std::str::FromStr;

// Deeper nesting than this is refused rather than risking the stack on a hostile frame.
const MAX_DEPTH: usize = 128;

/// A JSON value. Objects keep their members in the order of the text; with a key given twice
/// the last one is found, as in most JSON readers.
#[derive(Clone, Debug, PartialEq, Eq)]
pub enum Value {
    Null,
    Bool(bool),
    Number(Number),
    String(String),
    Array(Vec<Value>),
    Object(Vec<(String, Value)>),
}

/// A JSON number: an integer when written as one and it fits 64 bits, else a float.
#[derive(Clone, Copy, Debug, PartialEq)]
pub struct Number(N);

#[derive(Clone, Copy, Debug, PartialEq)]
enum N {
    Int(i64),
    UInt(u64), // only above i64::MAX
    Float(f64),
}

// Never NaN: neither JSON nor `Number::from_f64` makes one, so equality is total.
impl Eq for Number {}

impl Number {
    /// A float as a JSON number; `None` for NaN and the infinities, which JSON cannot hold.
    pub fn from_f64(value: f64) -> Option<Number> {
        if value.is_finite() {
            Some(Number(N::Float(value)))
        } else {
            None
        }
    }

    /// The value as `i64` when it was written as an integer in its range.
    pub fn as_i64(&self) -> Option<i64> {
        match self.0 {
            N::Int(value) => Some(value),
            _ => None,
        }
    }

    /// The value as `u64` when it was written as a non-negative integer in its range.
    pub fn as_u64(&self) -> Option<u64> {
        match self.0 {
            N::Int(value) => u64::try_from(value).ok(),
            N::UInt(value) => Some(value),
            N::Float(_) => None,
        }
    }

    /// The value as the nearest `f64`, whatever it was written as.
    pub fn as_f64(&self) -> f64 {
        match self.0 {
            N::Int(value) => value as f64,
            N::UInt(value) => value as f64,
            N::Float(value) => value,
        }
    }
}

impl From<i64> for Number {
    fn from(value: i64) -> Number {
        Number(N::Int(value))
    }
}

static NULL: Value = Value::Null;

impl Value {
    /// Parses exactly one JSON value, with nothing but white space around it.
    pub fn parse(text: &str) -> Result<Value, JsonError> {
        let mut parser = Parser {
            bytes: text.as_bytes(),
            at: 0,
        };
        parser.skip_space();
        let value = parser.value(0)?;
        parser.skip_space();
        if parser.at != parser.bytes.len() {
            return Err(parser.error("text after the value"));
        }
        Ok(value)
    }

    /// As `parse`, for bytes that must be UTF-8.
    pub fn from_slice(bytes: &[u8]) -> Result<Value, JsonError> {
        match std::str::from_utf8(bytes) {
            Ok(text) => Value::parse(text),
            Err(error) => Err(JsonError {
                offset: error.valid_up_to(),
                reason: "not UTF-8",
            }),
        }
    }

    /// The member `key` of an object (its last one); `None` for a missing key or another kind.
    pub fn get(&self, key: &str) -> Option<&Value> {
        match self {
            Value::Object(members) => members
                .iter()
                .rev()
                .find(|(name, _)| name == key)
                .map(|(_, value)| value),
            _ => None,
        }
    }

    /// The element `index` of an array.
    pub fn get_index(&self, index: usize) -> Option<&Value> {
        self.as_array().and_then(|items| items.get(index))
    }

    pub fn is_null(&self) -> bool {
        matches!(self, Value::Null)
    }

    pub fn as_bool(&self) -> Option<bool> {
        match self {
            Value::Bool(value) => Some(*value),
            _ => None,
        }
    }

    pub fn as_number(&self) -> Option<Number> {
        match self {
            Value::Number(number) => Some(*number),
            _ => None,
        }
    }

    /// An integer number as `i64` (a pid, a rate, a count); `None` for a fraction.
    pub fn as_i64(&self) -> Option<i64> {
        self.as_number().and_then(|number| number.as_i64())
    }

    pub fn as_u64(&self) -> Option<u64> {
        self.as_number().and_then(|number| number.as_u64())
    }

    /// Any number as `f64`.
    pub fn as_f64(&self) -> Option<f64> {
        self.as_number().map(|number| number.as_f64())
    }

    pub fn as_str(&self) -> Option<&str> {
        match self {
            Value::String(text) => Some(text),
            _ => None,
        }
    }

    pub fn as_array(&self) -> Option<&[Value]> {
        match self {
            Value::Array(items) => Some(items),
            _ => None,
        }
    }

    /// An object's members in the order of the text.
    pub fn as_object(&self) -> Option<&[(String, Value)]> {
        match self {
            Value::Object(members) => Some(members),
            _ => None,
        }
    }
}

/// `value["key"]`: the member, or `Value::Null` when there is none, so that lookups chain.
impl std::ops::Index<&str> for Value {
    type Output = Value;

    fn index(&self, key: &str) -> &Value {
        self.get(key).unwrap_or(&NULL)
    }
}

/// `value[0]`: the element, or `Value::Null` when there is none.
impl std::ops::Index<usize> for Value {
    type Output = Value;

    fn index(&self, index: usize) -> &Value {
        self.get_index(index).unwrap_or(&NULL)
    }
}

impl FromStr for Value {
    type Err = JsonError;

    fn from_str(text: &str) -> Result<Value, JsonError> {
        Value::parse(text)
    }
}

/// Compact JSON, which `Value::parse` reads back as the same value.
impl fmt::Display for Value {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            Value::Null => f.write_str("null"),
            Value::Bool(value) => write!(f, "{value}"),
            Value::Number(number) => write!(f, "{number}"),
            Value::String(text) => write_string(f, text),
            Value::Array(items) => {
                f.write_str("[")?;
                for (i, item) in items.iter().enumerate() {
                    if i > 0 {
                        f.write_str(",")?;
                    }
                    write!(f, "{item}")?;
                }
                f.write_str("]")
            }
            Value::Object(members) => {
                f.write_str("{")?;
                for (i, (name, value)) in members.iter().enumerate() {
                    if i > 0 {
                        f.write_str(",")?;
                    }
                    write_string(f, name)?;
                    write!(f, ":{value}")?;
                }
                f.write_str("}")
            }
        }
    }
}

impl fmt::Display for Number {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self.0 {
            N::Int(value) => write!(f, "{value}"),
            N::UInt(value) => write!(f, "{value}"),
            // Debug keeps a fraction or an exponent, so the number stays a float when read back.
            N::Float(value) => write!(f, "{value:?}"),
        }
    }
}

fn write_string(f: &mut fmt::Formatter<'_>, text: &str) -> fmt::Result {
    f.write_str("\"")?;
    for c in text.chars() {
        match c {
            '"' => f.write_str("\\\"")?,
            '\\' => f.write_str("\\\\")?,
            '\n' => f.write_str("\\n")?,
            '\r' => f.write_str("\\r")?,
            '\t' => f.write_str("\\t")?,
            c if c < ' ' => write!(f, "\\u{:04x}", c as u32)?,
            c => write!(f, "{c}")?,
        }
    }
    f.write_str("\"")
}

/// Why a text is not JSON: what was wrong, and the byte where it was found.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct JsonError {
    pub offset: usize,
    pub reason: &'static str,
}

impl fmt::Display for JsonError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "{} at byte {}", self.reason, self.offset)
    }
}

impl std::error::Error for JsonError {}

struct Parser<'a> {
    bytes: &'a [u8],
    at: usize,
}

impl Parser<'_> {
    fn error(&self, reason: &'static str) -> JsonError {
        JsonError {
            offset: self.at,
            reason,
        }
    }

    fn peek(&self) -> Option<u8> {
        self.bytes.get(self.at).copied()
    }

    fn expect(&mut self, byte: u8, reason: &'static str) -> Result<(), JsonError> {
        if self.peek() == Some(byte) {
            self.at += 1;
            Ok(())
        } else {
            Err(self.error(reason))
        }
    }

    fn skip_space(&mut self) {
        while let Some(b' ' | b'\t' | b'\n' | b'\r') = self.peek() {
            self.at += 1;
        }
    }

    fn value(&mut self, depth: usize) -> Result<Value, JsonError> {
        if depth >= MAX_DEPTH {
            return Err(self.error("nested too deep"));
        }
        match self.peek() {
            Some(b'"') => self.string().map(Value::String),
            Some(b'{') => self.object(depth),
            Some(b'[') => self.array(depth),
            Some(b't') => self.literal("true", Value::Bool(true)),
            Some(b'f') => self.literal("false", Value::Bool(false)),
            Some(b'n') => self.literal("null", Value::Null),
            Some(b'-' | b'0'..=b'9') => self.number().map(Value::Number),
            Some(_) => Err(self.error("not a value")),
            None => Err(self.error("the text ended")),
        }
    }

    fn object(&mut self, depth: usize) -> Result<Value, JsonError> {
        self.at += 1;
        let mut members = Vec::new();
        self.skip_space();
        if self.peek() == Some(b'}') {
            self.at += 1;
            return Ok(Value::Object(members));
        }
        loop {
            self.skip_space();
            if self.peek() != Some(b'"') {
                return Err(self.error("expected a string key"));
            }
            let name = self.string()?;
            self.skip_space();
            self.expect(b':', "expected ':'")?;
            self.skip_space();
            members.push((name, self.value(depth + 1)?));
            self.skip_space();
            match self.peek() {
                Some(b',') => self.at += 1,
                Some(b'}') => {
                    self.at += 1;
                    return Ok(Value::Object(members));
                }
                _ => return Err(self.error("expected ',' or '}'")),
            }
        }
    }

    fn array(&mut self, depth: usize) -> Result<Value, JsonError> {
        self.at += 1;
        let mut items = Vec::new();
        self.skip_space();
        if self.peek() == Some(b']') {
            self.at += 1;
            return Ok(Value::Array(items));
        }
        loop {
            self.skip_space();
            items.push(self.value(depth + 1)?);
            self.skip_space();
            match self.peek() {
                Some(b',') => self.at += 1,
                Some(b']') => {
                    self.at += 1;
                    return Ok(Value::Array(items));
                }
                _ => return Err(self.error("expected ',' or ']'")),
            }
        }
    }

    fn literal(&mut self, word: &str, value: Value) -> Result<Value, JsonError> {
        if self.bytes[self.at..].starts_with(word.as_bytes()) {
            self.at += word.len();
            Ok(value)
        } else {
            Err(self.error("not a value"))
        }
    }

    fn digits(&mut self) -> usize {
        let start = self.at;
        while let Some(b'0'..=b'9') = self.peek() {
            self.at += 1;
        }
        self.at - start
    }

    fn number(&mut self) -> Result<Number, JsonError> {
        let start = self.at;
        if self.peek() == Some(b'-') {
            self.at += 1;
        }
        match self.peek() {
            Some(b'0') => self.at += 1,
            Some(b'1'..=b'9') => {
                self.digits();
            }
            _ => return Err(self.error("expected a digit")),
        }
        let mut integer = true;
        if self.peek() == Some(b'.') {
            self.at += 1;
            integer = false;
            if self.digits() == 0 {
                return Err(self.error("expected a digit after '.'"));
            }
        }
        if let Some(b'e' | b'E') = self.peek() {
            self.at += 1;
            integer = false;
            if let Some(b'+' | b'-') = self.peek() {
                self.at += 1;
            }
            if self.digits() == 0 {
                return Err(self.error("expected a digit in the exponent"));
            }
        }
        // The grammar above admits only ASCII, which the standard parsers read exactly.
        let text = std::str::from_utf8(&self.bytes[start..self.at]).expect("ASCII");
        if integer {
            if let Ok(value) = text.parse::<i64>() {
                return Ok(Number(N::Int(value)));
            }
            if let Ok(value) = text.parse::<u64>() {
                return Ok(Number(N::UInt(value)));
            }
        }
        match text.parse::<f64>() {
            Ok(value) if value.is_finite() => Ok(Number(N::Float(value))),
            _ => Err(JsonError {
                offset: start,
                reason: "number out of range",
            }),
        }
    }

    fn hex4(&mut self) -> Result<u32, JsonError> {
        let mut code = 0;
        for _ in 0..4 {
            let digit = self
                .peek()
                .and_then(|byte| char::from(byte).to_digit(16))
                .ok_or_else(|| self.error("expected four hex digits after \\u"))?;
            code = code * 16 + digit;
            self.at += 1;
        }
        Ok(code)
    }

    /// A string, decoded; the input is UTF-8 already, so only escapes need work.
    fn string(&mut self) -> Result<String, JsonError> {
        self.at += 1; // the opening quote
        let mut out = String::new();
        loop {
            let start = self.at;
            while let Some(byte) = self.peek() {
                if byte == b'"' || byte == b'\\' || byte < 0x20 {
                    break;
                }
                self.at += 1;
            }
            // Stops only at ASCII bytes of valid UTF-8, so the piece is whole characters.
            out.push_str(std::str::from_utf8(&self.bytes[start..self.at]).expect("UTF-8"));
            match self.peek() {
                Some(b'"') => {
                    self.at += 1;
                    return Ok(out);
                }
                Some(b'\\') => self.at += 1,
                Some(_) => return Err(self.error("control character in a string")),
                None => return Err(self.error("the text ended inside a string")),
            }
            let escaped = match self.peek() {
                Some(b'"') => '"',
                Some(b'\\') => '\\',
                Some(b'/') => '/',
                Some(b'b') => '\u{8}',
                Some(b'f') => '\u{c}',
                Some(b'n') => '\n',
                Some(b'r') => '\r',
                Some(b't') => '\t',
                Some(b'u') => {
                    self.at += 1;
                    out.push(self.unicode_escape()?);
                    continue;
                }
                _ => return Err(self.error("unknown escape")),
            };
            self.at += 1;
            out.push(escaped);
        }
    }

    /// The character of a `\u` escape whose `\u` has been read, with the second half of a
    /// surrogate pair. A lone surrogate is no character, so it cannot be in a `String`.
    fn unicode_escape(&mut self) -> Result<char, JsonError> {
        let start = self.at - 2;
        let first = self.hex4()?;
        let code = match first {
            0xD800..=0xDBFF => {
                if !self.bytes[self.at..].starts_with(b"\\u") {
                    return Err(JsonError {
                        offset: start,
                        reason: "lone surrogate",
                    });
                }
                self.at += 2;
                let second = self.hex4()?;
                if !(0xDC00..=0xDFFF).contains(&second) {
                    return Err(JsonError {
                        offset: start,
                        reason: "lone surrogate",
                    });
                }
                0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00)
            }
            0xDC00..=0xDFFF => {
                return Err(JsonError {
                    offset: start,
                    reason: "lone surrogate",
                })
            }
            code => code,
        };
        Ok(char::from_u32(code).expect("a scalar value"))
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    fn int(value: i64) -> Value {
        Value::Number(value.into())
    }

    fn float(value: f64) -> Value {
        Value::Number(Number::from_f64(value).unwrap())
    }

    fn string(text: &str) -> Value {
        Value::String(text.into())
    }

    fn object(members: &[(&str, Value)]) -> Value {
        Value::Object(
            members
                .iter()
                .map(|(name, value)| (name.to_string(), value.clone()))
                .collect(),
        )
    }

    #[test]
    fn valid_texts_become_their_values_and_print_back_as_the_same() {
        let cases: Vec<(&str, Value)> = vec![
            ("null", Value::Null),
            (" \t\r\ntrue\n", Value::Bool(true)),
            ("false", Value::Bool(false)),
            ("0", int(0)),
            ("-0", int(0)),
            ("42", int(42)),
            ("-9223372036854775808", int(i64::MIN)),
            (
                "18446744073709551615",
                Value::Number(Number(N::UInt(u64::MAX))),
            ),
            // Past u64: a float, as other readers do.
            ("18446744073709551616", float(18446744073709551616.0)),
            ("1.5", float(1.5)),
            ("-0.25e+2", float(-25.0)),
            ("1E3", float(1000.0)),
            ("1e-400", float(0.0)),
            ("5e-324", float(5e-324)),
            (r#""""#, string("")),
            (r#""grüß 😀""#, string("grüß 😀")),
            (r#""\"\\\/\b\f\n\r\t""#, string("\"\\/\u{8}\u{c}\n\r\t")),
            (r#""\u00e9\u00E9\u0000""#, string("éé\0")),
            (r#""\ud83d\ude00 \uD834\uDD1E""#, string("😀 𝄞")),
            (r#""\uffff""#, string("\u{ffff}")),
            ("[]", Value::Array(vec![])),
            (
                "[ 1 , [2, [3]], {} ]",
                Value::Array(vec![
                    int(1),
                    Value::Array(vec![int(2), Value::Array(vec![int(3)])]),
                    object(&[]),
                ]),
            ),
            (
                r#"{"a":{"b":[null,true]},"\u0065vent":"x"}"#,
                object(&[
                    (
                        "a",
                        object(&[("b", Value::Array(vec![Value::Null, Value::Bool(true)]))]),
                    ),
                    ("event", string("x")),
                ]),
            ),
            (r#"{"k":1,"k":2}"#, object(&[("k", int(1)), ("k", int(2))])),
        ];
        for (text, expected) in cases {
            let value = Value::parse(text).unwrap_or_else(|e| panic!("{text:?}: {e}"));
            assert_eq!(value, expected, "{text:?}");
            let printed = value.to_string();
            assert_eq!(
                Value::parse(&printed),
                Ok(value),
                "{text:?} printed as {printed}"
            );
        }
    }

    #[test]
    fn invalid_texts_are_refused_where_they_go_wrong() {
        let cases: &[(&[u8], usize, &str)] = &[
            (b"", 0, "the text ended"),
            (b"   ", 3, "the text ended"),
            (b"nul", 0, "not a value"),
            (b"True", 0, "not a value"),
            (b"'a'", 0, "not a value"),
            (b"1 2", 2, "text after the value"),
            (b"{} {}", 3, "text after the value"),
            (b"01", 1, "text after the value"),
            (b"+1", 0, "not a value"),
            (b"-", 1, "expected a digit"),
            (b"-a", 1, "expected a digit"),
            (b".5", 0, "not a value"),
            (b"1.", 2, "expected a digit after '.'"),
            (b"1.e3", 2, "expected a digit after '.'"),
            (b"1e", 2, "expected a digit in the exponent"),
            (b"1e+", 3, "expected a digit in the exponent"),
            (b"1e400", 0, "number out of range"),
            (b"-1e400", 0, "number out of range"),
            (b"NaN", 0, "not a value"),
            (b"\"abc", 4, "the text ended inside a string"),
            (b"\"a\nb\"", 2, "control character in a string"),
            (b"\"a\tb\"", 2, "control character in a string"),
            (b"\"\\x\"", 2, "unknown escape"),
            (b"\"\\", 2, "unknown escape"),
            (b"\"\\u12\"", 5, "expected four hex digits after \\u"),
            (b"\"\\u12g4\"", 5, "expected four hex digits after \\u"),
            (b"\"\\ud800\"", 1, "lone surrogate"),
            (b"\"\\ud800x\"", 1, "lone surrogate"),
            (b"\"\\ud800\\u0041\"", 1, "lone surrogate"),
            (b"\"\\udc00\\ud800\"", 1, "lone surrogate"),
            (b"\"\\ud800\\u", 9, "expected four hex digits after \\u"),
            (b"\"\xff\"", 1, "not UTF-8"),
            (b"\"\xc3\"", 1, "not UTF-8"),
            (b"\"\xed\xa0\x80\"", 1, "not UTF-8"), // a surrogate written as UTF-8
            (b"[", 1, "the text ended"),
            (b"[1,]", 3, "not a value"),
            (b"[1 2]", 3, "expected ',' or ']'"),
            (b"[1,2", 4, "expected ',' or ']'"),
            (b"{", 1, "expected a string key"),
            (b"{\"a\":1,}", 7, "expected a string key"),
            (b"{a:1}", 1, "expected a string key"),
            (b"{1:1}", 1, "expected a string key"),
            (b"{\"a\" 1}", 5, "expected ':'"),
            (b"{\"a\":}", 5, "not a value"),
            (b"{\"a\":1 \"b\":2}", 7, "expected ',' or '}'"),
            (b"{\"a\":[1}", 7, "expected ',' or ']'"),
        ];
        for &(text, offset, reason) in cases {
            let shown = String::from_utf8_lossy(text);
            assert_eq!(
                Value::from_slice(text),
                Err(JsonError { offset, reason }),
                "{shown:?}"
            );
        }
    }

    #[test]
    fn deep_nesting_is_refused_without_exhausting_the_stack() {
        let nested = |depth: usize| format!("{}{}", "[".repeat(depth), "]".repeat(depth));
        assert!(Value::parse(&nested(MAX_DEPTH)).is_ok());
        for depth in [MAX_DEPTH + 1, 100_000] {
            let error = Value::parse(&nested(depth)).unwrap_err();
            assert_eq!((error.offset, error.reason), (MAX_DEPTH, "nested too deep"));
        }
    }

    #[test]
    fn accessors_answer_only_for_their_own_kind() {
        let value = Value::parse(
            r#"{"n":-3,"big":18446744073709551615,"f":2.5,"s":"x","b":false,"z":null,
                "a":[{"pid":7}],"dup":1,"dup":2}"#,
        )
        .unwrap();
        assert_eq!(value["n"].as_i64(), Some(-3));
        assert_eq!(value["n"].as_u64(), None);
        assert_eq!(value["n"].as_f64(), Some(-3.0));
        assert_eq!(value["big"].as_i64(), None);
        assert_eq!(value["big"].as_u64(), Some(u64::MAX));
        assert_eq!(value["f"].as_i64(), None);
        assert_eq!(value["f"].as_f64(), Some(2.5));
        assert_eq!(value["s"].as_str(), Some("x"));
        assert_eq!(value["s"].as_f64(), None);
        assert_eq!(value["b"].as_bool(), Some(false));
        assert_eq!(value["s"].as_bool(), None);
        assert!(value["z"].is_null());
        assert!(value.get("z").is_some());
        assert_eq!(value["a"][0]["pid"].as_i64(), Some(7));
        assert_eq!(value["dup"].as_i64(), Some(2));
        // Missing and mismatched lookups chain to nothing instead of failing.
        assert_eq!(value.get("missing"), None);
        assert!(value["missing"]["deeper"][3].is_null());
        assert_eq!(value["a"].get("pid"), None);
        assert_eq!(value["s"].get_index(0), None);
        assert_eq!(value["a"].get_index(1), None);
        assert_eq!(value.as_object().map(<[_]>::len), Some(9));
        assert_eq!(Number::from_f64(f64::NAN), None);
        assert_eq!(Number::from_f64(f64::INFINITY), None);
    }
}

//! Just enough JSON for the helper's lines: checks that a text is one JSON object and reads
//! one string member of it. The helper's events are small and flat, so a full parser would
//! be a dependency for nothing.

/// Why a text is not a JSON object.
#[derive(Clone, Debug, PartialEq, Eq)]
pub(crate) struct NotAnObject;

// Deeper nesting than this is refused rather than risking the stack on a hostile frame.
const MAX_DEPTH: usize = 128;

/// The string value of the top-level member `key` of the JSON object `text`: `Ok(None)` when
/// there is no such member or its value is not a string. With a key given twice, the last one
/// counts, as in most JSON readers. `Err` when `text` is not exactly one JSON object.
pub(crate) fn top_level_string(text: &str, key: &str) -> Result<Option<String>, NotAnObject> {
    let mut parser = Parser {
        bytes: text.as_bytes(),
        at: 0,
    };
    parser.skip_space();
    parser.expect(b'{')?;
    let mut found = None;
    parser.skip_space();
    if parser.peek() == Some(b'}') {
        parser.at += 1;
    } else {
        loop {
            parser.skip_space();
            let name = parser.string()?;
            parser.skip_space();
            parser.expect(b':')?;
            parser.skip_space();
            if name == key {
                found = match parser.peek() {
                    Some(b'"') => Some(parser.string()?),
                    _ => {
                        parser.value(1)?;
                        None
                    }
                };
            } else {
                parser.value(1)?;
            }
            parser.skip_space();
            match parser.next() {
                Some(b',') => continue,
                Some(b'}') => break,
                _ => return Err(NotAnObject),
            }
        }
    }
    parser.skip_space();
    if parser.at != parser.bytes.len() {
        return Err(NotAnObject);
    }
    Ok(found)
}

struct Parser<'a> {
    bytes: &'a [u8],
    at: usize,
}

impl Parser<'_> {
    fn peek(&self) -> Option<u8> {
        self.bytes.get(self.at).copied()
    }

    fn next(&mut self) -> Option<u8> {
        let byte = self.peek()?;
        self.at += 1;
        Some(byte)
    }

    fn expect(&mut self, byte: u8) -> Result<(), NotAnObject> {
        if self.next() == Some(byte) {
            Ok(())
        } else {
            Err(NotAnObject)
        }
    }

    fn skip_space(&mut self) {
        while let Some(b' ' | b'\t' | b'\n' | b'\r') = self.peek() {
            self.at += 1;
        }
    }

    /// Skips one value of any kind.
    fn value(&mut self, depth: usize) -> Result<(), NotAnObject> {
        if depth > MAX_DEPTH {
            return Err(NotAnObject);
        }
        match self.peek() {
            Some(b'"') => self.string().map(drop),
            Some(b'{') => self.container(b'}', true, depth),
            Some(b'[') => self.container(b']', false, depth),
            Some(b't') => self.literal(b"true"),
            Some(b'f') => self.literal(b"false"),
            Some(b'n') => self.literal(b"null"),
            Some(b'-' | b'0'..=b'9') => self.number(),
            _ => Err(NotAnObject),
        }
    }

    fn container(&mut self, close: u8, keyed: bool, depth: usize) -> Result<(), NotAnObject> {
        self.at += 1;
        self.skip_space();
        if self.peek() == Some(close) {
            self.at += 1;
            return Ok(());
        }
        loop {
            self.skip_space();
            if keyed {
                self.string()?;
                self.skip_space();
                self.expect(b':')?;
                self.skip_space();
            }
            self.value(depth + 1)?;
            self.skip_space();
            match self.next() {
                Some(b',') => continue,
                Some(byte) if byte == close => return Ok(()),
                _ => return Err(NotAnObject),
            }
        }
    }

    fn literal(&mut self, word: &[u8]) -> Result<(), NotAnObject> {
        if self.bytes[self.at..].starts_with(word) {
            self.at += word.len();
            Ok(())
        } else {
            Err(NotAnObject)
        }
    }

    fn digits(&mut self) -> usize {
        let start = self.at;
        while let Some(b'0'..=b'9') = self.peek() {
            self.at += 1;
        }
        self.at - start
    }

    fn number(&mut self) -> Result<(), NotAnObject> {
        if self.peek() == Some(b'-') {
            self.at += 1;
        }
        match self.peek() {
            Some(b'0') => self.at += 1,
            Some(b'1'..=b'9') => {
                self.digits();
            }
            _ => return Err(NotAnObject),
        }
        if self.peek() == Some(b'.') {
            self.at += 1;
            if self.digits() == 0 {
                return Err(NotAnObject);
            }
        }
        if let Some(b'e' | b'E') = self.peek() {
            self.at += 1;
            if let Some(b'+' | b'-') = self.peek() {
                self.at += 1;
            }
            if self.digits() == 0 {
                return Err(NotAnObject);
            }
        }
        Ok(())
    }

    fn hex4(&mut self) -> Result<u32, NotAnObject> {
        let digits = self.bytes.get(self.at..self.at + 4).ok_or(NotAnObject)?;
        let text = std::str::from_utf8(digits).map_err(|_| NotAnObject)?;
        if !text.bytes().all(|b| b.is_ascii_hexdigit()) {
            return Err(NotAnObject);
        }
        self.at += 4;
        u32::from_str_radix(text, 16).map_err(|_| NotAnObject)
    }

    /// A string, decoded; the input is already UTF-8, so only escapes need work.
    fn string(&mut self) -> Result<String, NotAnObject> {
        self.expect(b'"')?;
        let mut out = String::new();
        loop {
            let start = self.at;
            while let Some(byte) = self.peek() {
                if byte == b'"' || byte == b'\\' || byte < 0x20 {
                    break;
                }
                self.at += 1;
            }
            // Stops only at ASCII bytes, so the piece is whole characters.
            out.push_str(
                std::str::from_utf8(&self.bytes[start..self.at]).map_err(|_| NotAnObject)?,
            );
            match self.next() {
                Some(b'"') => return Ok(out),
                Some(b'\\') => {}
                _ => return Err(NotAnObject), // a control character or the end
            }
            let escaped = match self.next() {
                Some(b'"') => '"',
                Some(b'\\') => '\\',
                Some(b'/') => '/',
                Some(b'b') => '\u{8}',
                Some(b'f') => '\u{c}',
                Some(b'n') => '\n',
                Some(b'r') => '\r',
                Some(b't') => '\t',
                Some(b'u') => self.unicode_escape()?,
                _ => return Err(NotAnObject),
            };
            out.push(escaped);
        }
    }

    /// The character of a `\u` escape whose `\u` has been read, joining a surrogate pair; a
    /// lone surrogate is valid JSON but no character, and becomes U+FFFD.
    fn unicode_escape(&mut self) -> Result<char, NotAnObject> {
        let first = self.hex4()?;
        if (0xD800..0xDC00).contains(&first) && self.bytes[self.at..].starts_with(b"\\u") {
            let rewind = self.at;
            self.at += 2;
            let second = self.hex4()?;
            if (0xDC00..0xE000).contains(&second) {
                let code = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
                return Ok(char::from_u32(code).unwrap_or('\u{FFFD}'));
            }
            self.at = rewind; // the next escape stands on its own
        }
        Ok(char::from_u32(first).unwrap_or('\u{FFFD}'))
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn reads_the_top_level_member_and_nothing_that_looks_like_it() {
        let cases: &[(&str, Result<Option<&str>, NotAnObject>)] = &[
            (r#"{"event":"ready","mode":"capture"}"#, Ok(Some("ready"))),
            (" \n{ \"event\" :\t\"ready\" }\r\n", Ok(Some("ready"))),
            (
                r#"{"mode":"detect","event":"processes"}"#,
                Ok(Some("processes")),
            ),
            // Escapes in the value and in the key.
            (
                r#"{"event":"a\"b\\c\/d\n\u00e9\ud83d\ude00"}"#,
                Ok(Some("a\"b\\c/d\né😀")),
            ),
            (r#"{"\u0065vent":"escaped key"}"#, Ok(Some("escaped key"))),
            (r#"{"event":"\ud800x"}"#, Ok(Some("\u{FFFD}x"))),
            (r#"{"event":"grüß"}"#, Ok(Some("grüß"))),
            // Lookalikes: nested members, values and longer keys.
            (
                r#"{"inner":{"event":"nested"},"event":"outer"}"#,
                Ok(Some("outer")),
            ),
            (r#"{"inner":{"event":"nested"}}"#, Ok(None)),
            (r#"{"list":[{"event":"in a list"}]}"#, Ok(None)),
            (
                r#"{"message":"\"event\":\"fake\"","event":"real"}"#,
                Ok(Some("real")),
            ),
            (r#"{"message":"{\"event\":\"fake\"}"}"#, Ok(None)),
            (r#"{"events":"plural","event_":"suffix"}"#, Ok(None)),
            (r#"{"event":1}"#, Ok(None)),
            (r#"{"event":null}"#, Ok(None)),
            (r#"{"event":{"event":"x"}}"#, Ok(None)),
            (r#"{"event":"first","event":"last"}"#, Ok(Some("last"))),
            (r#"{}"#, Ok(None)),
            (
                r#"{"a":[1,-2.5e+3,0,true,false,null,"s",[],{}],"event":"after values"}"#,
                Ok(Some("after values")),
            ),
            // Not one JSON object.
            ("", Err(NotAnObject)),
            ("[1, 2]", Err(NotAnObject)),
            (r#""event""#, Err(NotAnObject)),
            (r#"{"event":"ready""#, Err(NotAnObject)),
            (r#"{"event":"ready"} {}"#, Err(NotAnObject)),
            (r#"{"event":"ready",}"#, Err(NotAnObject)),
            (r#"{"event" "ready"}"#, Err(NotAnObject)),
            (r#"{event:"ready"}"#, Err(NotAnObject)),
            ("{\"event\":\"line\nfeed\"}", Err(NotAnObject)),
            (r#"{"event":"bad \x escape"}"#, Err(NotAnObject)),
            (r#"{"event":"\u12"}"#, Err(NotAnObject)),
            (r#"{"a":01,"event":"x"}"#, Err(NotAnObject)),
            (r#"{"a":1.,"event":"x"}"#, Err(NotAnObject)),
            (r#"{"a":tru,"event":"x"}"#, Err(NotAnObject)),
            (r#"{"a":[1,2,"event":"x"}"#, Err(NotAnObject)),
        ];
        for (text, expected) in cases {
            let got = top_level_string(text, "event");
            assert_eq!(
                got,
                expected.clone().map(|v| v.map(String::from)),
                "{text:?}"
            );
        }
    }

    #[test]
    fn deep_nesting_is_refused_without_exhausting_the_stack() {
        let shallow = format!(
            r#"{{"a":{}{},"event":"x"}}"#,
            "[".repeat(100),
            "]".repeat(100)
        );
        assert_eq!(top_level_string(&shallow, "event"), Ok(Some("x".into())));
        let deep = format!(
            r#"{{"a":{}{},"event":"x"}}"#,
            "[".repeat(100_000),
            "]".repeat(100_000)
        );
        assert_eq!(top_level_string(&deep, "event"), Err(NotAnObject));
    }
}

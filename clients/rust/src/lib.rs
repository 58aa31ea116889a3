//! A client for vaskerel-audio: starts the helper, reads its events and its audio.
//!
//! `check` and `permission` return the one JSON line that the helper prints. `detect` and
//! `capture` start a [`Session`]: it listens on a Unix socket in a private folder, starts the
//! helper with `--socket` there and yields the helper's frames as [`Item`]s, in stream order.
//!
//! ```no_run
//! use vaskerel_audio_client::{capture, CaptureOptions, Item};
//!
//! let mut session = capture(&CaptureOptions {
//!     bundles: Some(vec!["zoom".into()]),
//!     ..Default::default()
//! })?;
//! for item in session.by_ref().take(50) {
//!     match item? {
//!         Item::Event(event) => println!("{}", event.text()),
//!         Item::Audio(samples) => println!("{} samples", samples.len()),
//!         Item::Microphone(_) => {} // only with `CaptureOptions::microphone`
//!     }
//! }
//! let end = session.stop()?;
//! println!("helper ended: {}", end.status);
//! # Ok::<(), vaskerel_audio_client::Error>(())
//! ```

mod frame;
mod json;
mod session;

use std::ffi::{OsStr, OsString};
use std::fmt;
use std::io;
use std::path::PathBuf;
use std::process::{Command, ExitStatus, Stdio};
use std::time::Duration;

pub use frame::{FrameDecoder, MAX_PAYLOAD};
pub use session::{Session, Stop};

/// The audio's sample rate: mono signed 16-bit samples at 16000 Hz.
pub const SAMPLE_RATE: u32 = 16000;
/// Names the helper when `Options::helper` does not.
pub const HELPER_VARIABLE: &str = "VASKEREL_AUDIO_HELPER";
/// The helper's program name, looked up on the PATH when nothing else names it.
pub const HELPER_NAME: &str = "vaskerel-audio";

/// What every mode needs.
#[derive(Clone, Debug, Default)]
pub struct Options {
    /// The helper program; by default `$VASKEREL_AUDIO_HELPER`, else `vaskerel-audio` on the
    /// PATH.
    pub helper: Option<PathBuf>,
    /// Variables added to the helper's environment (which is otherwise ours).
    pub envs: Vec<(OsString, OsString)>,
    /// Where a session makes its private folder; `std::env::temp_dir()` by default. A socket
    /// path holds at most 103 bytes, so keep it short.
    pub temp_dir: Option<PathBuf>,
}

/// Options of `capture`.
#[derive(Clone, Debug, Default)]
pub struct CaptureOptions {
    /// The applications to capture (`--bundles`); `None` keeps the helper's built-in list, an
    /// empty list matches nothing. An entry cannot hold a comma.
    pub bundles: Option<Vec<String>>,
    /// Also record the default input (`--microphone`), whose frames come as
    /// `Item::Microphone`; `None`, the default, leaves the microphone closed.
    pub microphone: Option<MicrophoneOptions>,
    pub options: Options,
}

/// How `capture` records the microphone.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct MicrophoneOptions {
    /// Remove from the microphone the echo of the other side; on by default, `false` sends
    /// `--echo-cancel off`.
    pub echo_cancel: bool,
}

impl Default for MicrophoneOptions {
    fn default() -> MicrophoneOptions {
        MicrophoneOptions { echo_cancel: true }
    }
}

/// Options of `detect`.
#[derive(Clone, Debug, Default)]
pub struct DetectOptions {
    /// The applications to report (`--bundles`), as for `CaptureOptions`.
    pub bundles: Option<Vec<String>>,
    /// Time between scans (`--interval`, 0.1 to 3600 s); the helper's 2 s by default.
    pub interval: Option<Duration>,
    pub options: Options,
}

/// One frame from the helper.
#[derive(Clone, Debug, PartialEq, Eq)]
pub enum Item {
    Event(Event),
    /// The other side, what the matching applications play: mono samples at 16000 Hz;
    /// normally 1600 of them (100 ms) a frame.
    Audio(Vec<i16>),
    /// The default input, only from a capture with `CaptureOptions::microphone`: as `Audio`,
    /// the k-th frame covering the same 100 ms as the k-th `Audio`.
    Microphone(Vec<i16>),
}

/// One event: a JSON object whose "event" member names it.
#[derive(Clone, Debug, PartialEq, Eq)]
pub struct Event {
    text: String,
    name: String,
}

impl Event {
    /// The event in `text`, or why `text` is not one.
    pub fn from_json(text: String) -> Result<Event, &'static str> {
        match json::top_level_string(&text, "event") {
            Ok(Some(name)) => Ok(Event { text, name }),
            Ok(None) => Err(r#"JSON frame has no "event" name"#),
            Err(_) => Err("JSON frame is not a JSON object"),
        }
    }

    /// The "event" value: "ready", "processes", "started", "stopped", ...
    pub fn name(&self) -> &str {
        &self.name
    }

    /// The JSON exactly as the helper sent it, for a JSON reader of your choice.
    pub fn text(&self) -> &str {
        &self.text
    }

    /// The top-level member `key` when its value is a string.
    pub fn string(&self, key: &str) -> Option<String> {
        string_member(&self.text, key)
    }
}

/// The top-level member `key` of the JSON object `json` when its value is a string; `None`
/// when there is none or `json` is not a JSON object. Reads `check`'s and `permission`'s
/// lines too: `string_member(&line, "system_audio")`.
pub fn string_member(json: &str, key: &str) -> Option<String> {
    json::top_level_string(json, key).ok().flatten()
}

/// What went wrong.
#[derive(Debug)]
pub enum Error {
    /// The helper could not be started (`NotFound` when it does not exist).
    Start { helper: PathBuf, source: io::Error },
    /// The private folder, the socket or the connection failed.
    Io(io::Error),
    /// The helper ended without connecting to the session, as after a usage error.
    ExitedEarly(ExitStatus),
    /// The helper neither connected nor ended in time; it has been asked to stop.
    ConnectTimeout(Duration),
    /// The helper's stream broke the frame format at byte `offset`; the session stopped it.
    Malformed { offset: u64, reason: String },
    /// `check` or `permission` failed: its status and what it wrote on standard error.
    Failed { status: ExitStatus, stderr: String },
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            Error::Start { helper, source } => {
                write!(f, "cannot start the helper {}: {source}", helper.display())
            }
            Error::Io(error) => write!(f, "{error}"),
            Error::ExitedEarly(status) => {
                write!(f, "the helper ended without connecting ({status})")
            }
            Error::ConnectTimeout(time) => {
                write!(
                    f,
                    "the helper did not connect within {} s",
                    time.as_secs_f64()
                )
            }
            Error::Malformed { offset, reason } => {
                write!(f, "malformed frame at byte {offset}: {reason}")
            }
            Error::Failed { status, stderr } => {
                write!(f, "the helper failed ({status}): {}", stderr.trim_end())
            }
        }
    }
}

impl std::error::Error for Error {
    fn source(&self) -> Option<&(dyn std::error::Error + 'static)> {
        match self {
            Error::Start { source, .. } | Error::Io(source) => Some(source),
            _ => None,
        }
    }
}

impl From<io::Error> for Error {
    fn from(error: io::Error) -> Error {
        Error::Io(error)
    }
}

/// The helper's `check` line: system version, whether capture is supported, pid, protocol.
pub fn check(options: &Options) -> Result<String, Error> {
    run_once(options, &["check".into()])
}

/// The helper's `permission` line; `request` asks for the permission first, waiting at most
/// `timeout` (the helper's 120 s by default) for an answer.
pub fn permission(
    options: &Options,
    request: bool,
    timeout: Option<Duration>,
) -> Result<String, Error> {
    let mut arguments: Vec<OsString> = vec!["permission".into()];
    if request {
        arguments.push("--request".into());
    }
    if let Some(timeout) = timeout {
        arguments.extend(["--timeout".into(), seconds(timeout)]);
    }
    run_once(options, &arguments)
}

/// Starts a capture of the matching applications' audio, and of the microphone when
/// `options.microphone` asks for it.
pub fn capture(options: &CaptureOptions) -> Result<Session, Error> {
    let mut arguments = Vec::new();
    push_bundles(&mut arguments, &options.bundles);
    if let Some(microphone) = &options.microphone {
        arguments.push("--microphone".into());
        if !microphone.echo_cancel {
            arguments.extend(["--echo-cancel".into(), "off".into()]);
        }
    }
    Session::start(&options.options, "capture", arguments)
}

/// Starts reporting which matching applications use audio.
pub fn detect(options: &DetectOptions) -> Result<Session, Error> {
    let mut arguments = Vec::new();
    push_bundles(&mut arguments, &options.bundles);
    if let Some(interval) = options.interval {
        arguments.extend(["--interval".into(), seconds(interval)]);
    }
    Session::start(&options.options, "detect", arguments)
}

fn push_bundles(arguments: &mut Vec<OsString>, bundles: &Option<Vec<String>>) {
    if let Some(bundles) = bundles {
        arguments.extend(["--bundles".into(), bundles.join(",").into()]);
    }
}

/// Seconds as the helper reads them: a plain decimal number.
fn seconds(time: Duration) -> OsString {
    time.as_secs_f64().to_string().into()
}

pub(crate) fn helper_path(options: &Options) -> PathBuf {
    if let Some(helper) = &options.helper {
        return helper.clone();
    }
    match std::env::var_os(HELPER_VARIABLE) {
        Some(path) if !path.is_empty() => path.into(),
        _ => HELPER_NAME.into(),
    }
}

pub(crate) fn command(options: &Options, helper: &OsStr) -> Command {
    let mut command = Command::new(helper);
    command
        .envs(options.envs.iter().map(|(k, v)| (k, v)))
        .stdin(Stdio::null());
    command
}

fn run_once(options: &Options, arguments: &[OsString]) -> Result<String, Error> {
    let helper = helper_path(options);
    let output = command(options, helper.as_os_str())
        .args(arguments)
        .output()
        .map_err(|source| Error::Start { helper, source })?;
    let stdout = String::from_utf8_lossy(&output.stdout);
    let line = stdout.lines().next().unwrap_or("").trim();
    if !output.status.success() || line.is_empty() {
        let stderr = String::from_utf8_lossy(&output.stderr).into_owned();
        return Err(Error::Failed {
            status: output.status,
            stderr,
        });
    }
    Ok(line.to_owned())
}

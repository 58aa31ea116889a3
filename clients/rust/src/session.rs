//! One run of the helper in detect or capture mode: its private folder and socket, the
//! process and its connection.

use std::ffi::OsString;
use std::io::{self, ErrorKind, Read};
use std::os::raw::{c_int, c_short, c_ulong};
use std::os::unix::fs::DirBuilderExt;
use std::os::unix::io::AsRawFd;
use std::os::unix::net::{UnixListener, UnixStream};
use std::os::unix::process::CommandExt;
use std::path::{Path, PathBuf};
use std::process::{Child, ExitStatus};
use std::sync::atomic::{AtomicU32, Ordering};
use std::time::{Duration, Instant, SystemTime, UNIX_EPOCH};

use crate::{command, helper_path, Error, Event, FrameDecoder, Item, Options};

/// How long the helper may take to connect.
const CONNECT_TIMEOUT: Duration = Duration::from_secs(10);
/// The helper needs about 3.5 s at most to tear down and flush after SIGTERM; after this it
/// is killed.
const STOP_GRACE: Duration = Duration::from_secs(10);
const SIGTERM: c_int = 15;
const POLLIN: c_short = 1;

#[repr(C)]
struct PollFd {
    fd: c_int,
    events: c_short,
    revents: c_short,
}

// From the C library, which the standard library links anyway.
extern "C" {
    fn kill(pid: c_int, signal: c_int) -> c_int;
    fn setsid() -> c_int;
    fn poll(fds: *mut PollFd, count: c_ulong, timeout_ms: c_int) -> c_int;
}

/// How a session ended: the helper's exit status, the events that were still to come when
/// `wait` or `stop` was called (normally ending with "stopped"; audio is dropped), and the
/// fault of the stream met while reading them, if any.
#[derive(Debug)]
pub struct Stop {
    pub status: ExitStatus,
    pub events: Vec<Event>,
    pub error: Option<Error>,
}

/// A folder only we can enter, removed with everything in it when dropped.
struct PrivateFolder(PathBuf);

impl PrivateFolder {
    fn new(parent: &Path) -> io::Result<PrivateFolder> {
        static COUNT: AtomicU32 = AtomicU32::new(0);
        let nanos = SystemTime::now()
            .duration_since(UNIX_EPOCH)
            .map_or(0, |t| t.subsec_nanos());
        loop {
            let name = format!(
                "vaskerel-client-{}-{}-{}",
                std::process::id(),
                COUNT.fetch_add(1, Ordering::Relaxed),
                nanos
            );
            let path = parent.join(name);
            // Made at mode 0700 and never taken over: nobody else can reach or replace the socket.
            match std::fs::DirBuilder::new().mode(0o700).create(&path) {
                Ok(()) => return Ok(PrivateFolder(path)),
                Err(error) if error.kind() == ErrorKind::AlreadyExists => continue,
                Err(error) => return Err(error),
            }
        }
    }
}

impl Drop for PrivateFolder {
    fn drop(&mut self) {
        let _ = std::fs::remove_dir_all(&self.0);
    }
}

enum State {
    Accepting {
        listener: UnixListener,
        deadline: Instant,
    },
    Streaming(UnixStream),
    Done,
}

/// A running helper in detect or capture mode. As an iterator it yields the helper's frames
/// until the helper closes the stream; a fault of the session (the helper ended without
/// connecting, did not connect in time, broke the frame format; the connection failed) is
/// the last item, an `Err`. Dropping a session that still runs stops the helper, killing it
/// when it does not end in time, and removes the private folder.
pub struct Session {
    child: Child,
    status: Option<ExitStatus>,
    // Set by the SIGTERM: when the helper is killed if it has not ended.
    kill_at: Option<Instant>,
    state: State,
    folder: Option<PrivateFolder>,
    decoder: FrameDecoder,
    buffer: Vec<u8>,
}

impl Session {
    pub(crate) fn start(
        options: &Options,
        mode: &str,
        arguments: Vec<OsString>,
    ) -> Result<Session, Error> {
        let helper = helper_path(options);
        let parent = options.temp_dir.clone().unwrap_or_else(std::env::temp_dir);
        let folder = PrivateFolder::new(&parent)?;
        let socket = folder.0.join("helper.sock");
        let listener = UnixListener::bind(&socket)?;
        listener.set_nonblocking(true)?;
        let mut command = command(options, helper.as_os_str());
        command
            .arg(mode)
            .arg("--socket")
            .arg(&socket)
            .args(arguments);
        // A session of its own: a Ctrl-C in the terminal reaches only the parent, which decides
        // what the helper is told.
        unsafe {
            command.pre_exec(|| {
                if setsid() == -1 {
                    return Err(io::Error::last_os_error());
                }
                Ok(())
            });
        }
        let child = command
            .spawn()
            .map_err(|source| Error::Start { helper, source })?;
        Ok(Session {
            child,
            status: None,
            kill_at: None,
            state: State::Accepting {
                listener,
                deadline: Instant::now() + CONNECT_TIMEOUT,
            },
            folder: Some(folder),
            decoder: FrameDecoder::new(),
            buffer: vec![0; 1 << 16],
        })
    }

    /// The helper's process id.
    pub fn pid(&self) -> u32 {
        self.child.id()
    }

    /// Asks the helper to stop (SIGTERM): it sends "stopped" as its last frame and closes the
    /// stream, which ends the iteration. It is killed if it has not ended 10 s later. Does
    /// nothing when it was asked before or has ended.
    pub fn terminate(&mut self) {
        if self.kill_at.is_some() || self.reaped() {
            return;
        }
        self.kill_at = Some(Instant::now() + STOP_GRACE);
        // The child is not reaped yet, so its pid cannot belong to anyone else.
        unsafe {
            kill(self.child.id() as c_int, SIGTERM);
        }
    }

    /// Reads what remains of the stream, keeping the events, then waits for the helper to
    /// end. For a helper that ends by itself; `stop` asks it first.
    pub fn wait(&mut self) -> Result<Stop, Error> {
        let mut events = Vec::new();
        let mut error = None;
        for item in self.by_ref() {
            match item {
                Ok(Item::Event(event)) => events.push(event),
                Ok(Item::Audio(_) | Item::Microphone(_)) => {}
                Err(fault) => error = Some(fault),
            }
        }
        let status = self.reap()?;
        self.folder = None;
        Ok(Stop {
            status,
            events,
            error,
        })
    }

    /// Asks the helper to stop and waits for it: `terminate`, then `wait`.
    pub fn stop(&mut self) -> Result<Stop, Error> {
        self.terminate();
        self.wait()
    }

    fn reaped(&mut self) -> bool {
        if self.status.is_none() {
            if let Ok(Some(status)) = self.child.try_wait() {
                self.status = Some(status);
            }
        }
        self.status.is_some()
    }

    /// The exit status, once the helper has ended; killed when it outlives its stop's grace.
    fn reap(&mut self) -> Result<ExitStatus, Error> {
        while !self.reaped() {
            match self.kill_at {
                None => {
                    self.status = Some(self.child.wait()?);
                }
                Some(at) if Instant::now() >= at => {
                    let _ = self.child.kill();
                    self.status = Some(self.child.wait()?);
                }
                Some(_) => std::thread::sleep(Duration::from_millis(10)),
            }
        }
        Ok(self.status.expect("reaped"))
    }

    /// Waits for the helper's connection, unless it came already.
    fn accept(&mut self) -> Result<(), Error> {
        let (listener, deadline) = match &self.state {
            State::Accepting { listener, deadline } => (listener, *deadline),
            _ => return Ok(()),
        };
        loop {
            // Looked at before accepting, so that a connection made just before an exit counts.
            let exited = self.child.try_wait()?;
            match listener.accept() {
                Ok((stream, _)) => {
                    stream.set_nonblocking(false)?;
                    self.state = State::Streaming(stream);
                    // Nobody else may connect: the socket and its folder can go.
                    self.folder = None;
                    return Ok(());
                }
                Err(error) if error.kind() == ErrorKind::WouldBlock => {}
                Err(error) if error.kind() == ErrorKind::Interrupted => continue,
                Err(error) => return Err(error.into()),
            }
            if let Some(status) = exited {
                self.status = Some(status);
                return Err(Error::ExitedEarly(status));
            }
            let now = Instant::now();
            if now >= deadline {
                self.terminate();
                return Err(Error::ConnectTimeout(CONNECT_TIMEOUT));
            }
            // Wakes up for the connection at once, and now and then to see whether the helper
            // is still there.
            let wait = (deadline - now).min(Duration::from_millis(50));
            let mut fd = PollFd {
                fd: listener.as_raw_fd(),
                events: POLLIN,
                revents: 0,
            };
            unsafe {
                poll(&mut fd, 1, wait.as_millis() as c_int + 1);
            }
        }
    }

    fn read_item(&mut self) -> Result<Option<Item>, Error> {
        self.accept()?;
        loop {
            if let Some(item) = self.decoder.next_item()? {
                return Ok(Some(item));
            }
            let stream = match &mut self.state {
                State::Streaming(stream) => stream,
                _ => return Ok(None),
            };
            // Blocks until data comes, unless a stop is under way: then only until the
            // helper's time is up.
            let timeout = match self.kill_at {
                Some(at) => {
                    let left = at.saturating_duration_since(Instant::now());
                    if left.is_zero() {
                        let _ = self.child.kill();
                        None
                    } else {
                        Some(left)
                    }
                }
                None => None,
            };
            stream.set_read_timeout(timeout)?;
            match stream.read(&mut self.buffer) {
                Ok(0) => {
                    self.decoder.finish()?;
                    return Ok(None);
                }
                Ok(count) => self.decoder.feed(&self.buffer[..count]),
                Err(error)
                    if matches!(
                        error.kind(),
                        ErrorKind::WouldBlock | ErrorKind::TimedOut | ErrorKind::Interrupted
                    ) => {}
                Err(error) => return Err(error.into()),
            }
        }
    }
}

impl Iterator for Session {
    type Item = Result<Item, Error>;

    fn next(&mut self) -> Option<Self::Item> {
        if let State::Done = self.state {
            return None;
        }
        match self.read_item() {
            Ok(Some(item)) => Some(Ok(item)),
            Ok(None) => {
                self.state = State::Done;
                None
            }
            Err(error) => {
                // Closing the connection stops the helper too, but a helper that never
                // connected or broke the format is not to be trusted with that.
                self.state = State::Done;
                self.folder = None;
                self.terminate();
                Some(Err(error))
            }
        }
    }
}

impl Drop for Session {
    fn drop(&mut self) {
        self.state = State::Done; // closes the connection
        self.terminate();
        let _ = self.reap();
        self.folder = None;
    }
}

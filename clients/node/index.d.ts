/// <reference types="node" />

import {EventEmitter} from 'node:events';

/** Options that every call takes. */
export interface HelperOptions {
  /**
   * The helper program; default: the platform package `vaskerel-audio-linux-<arch>`'s
   * program, then $VASKEREL_AUDIO_HELPER, then `vaskerel-audio` on the PATH.
   */
  helper?: string;
  /** The helper's environment; default: this process's. */
  env?: NodeJS.ProcessEnv;
}

export interface PermissionOptions extends HelperOptions {
  /** Ask for the permission first. */
  request?: boolean;
  /** Seconds to wait for an answer to `request`, 1 to 600. */
  timeout?: number;
}

export interface SessionOptions extends HelperOptions {
  /**
   * Applications to match: a list, or one comma-separated string; default: the helper's own list.
   */
  bundles?: string[]|string;
  /** Milliseconds the helper has to connect before the session fails; default 10000. */
  connectTimeout?: number;
}

export interface CaptureOptions extends SessionOptions {
  /**
   * Also record the default input (`--microphone`): its frames come as 'microphone', frame k
   * covering the same 100 ms as the k-th 'audio' frame. Default: off.
   */
  microphone?: boolean;
  /**
   * Remove from the microphone the echo of the other side (only with `microphone`;
   * `false` sends `--echo-cancel off`). Default: on.
   */
  echoCancel?: boolean;
  /**
   * Capture only matching applications (`--matched-only`): while none plays, "waiting" (stage
   * "process_list") instead of a capture of everything; "started" follows once one plays.
   * Default: off, everything that reaches the default output when nothing matches.
   */
  matchedOnly?: boolean;
}

export interface DetectOptions extends SessionOptions {
  /** Seconds between scans, 0.1 to 3600; default 2. */
  interval?: number;
}

/** A status: 0, or a four-character code such as 'stop' (1937010544) as a number. */
export type Status = number;

/** Where a set-up stands, or which step failed. */
export type Stage =|'args'|'socket'|'protocol'|'json'|'internal'|'starting'|'process_list'|
    'tap_create'|'tap_format'|'aggregate_create'|'converter'|'ioproc_create'|'device_start'|
    'running'|'resample'|'microphone'|'echo_cancel';

/** The first event. */
export interface ReadyEvent {
  event: 'ready';
  mode: 'detect'|'capture';
  pid: number;
  protocol: number;
  /** The normalised entries in effect. */
  bundles: string[];
}

/** An application that uses audio, in "processes". */
export interface ActiveProcess {
  /** The sandbox's application id; "" outside one. */
  bundle: string;
  pid: number;
  /** The executable's file name, else the process name. */
  name: string;
  input: boolean;
  output: boolean;
}

/** detect: the matching applications that use audio, sorted by pid. */
export interface ProcessesEvent {
  event: 'processes';
  active: ActiveProcess[];
}

/** What the helper records of the microphone, in "started" and "microphone". */
export interface MicrophoneState {
  available: boolean;
  channels: number;
  echo_cancel: boolean;
  muted: boolean;
  name: string;
  rate: number;
}

/** capture: the capture runs, or runs again after a rebuild. */
export interface StartedEvent {
  event: 'started';
  source: 'process'|'global';
  /** The pids captured. */
  processes: number[];
  input_rate: number;
  output_rate: number;
  tap_channels: number;
  /** Only for a global capture. */
  message?: string;
  /** Only after a rebuild. */
  restart?: 'process_change';
  /** Only with `microphone`. */
  microphone?: MicrophoneState;
}

/** capture: the set-up is not done after `seconds`, or (`matchedOnly`) nothing matches yet. */
export interface WaitingEvent {
  event: 'waiting';
  stage: Stage;
  seconds: number;
  /** Once the capture stream is being opened. */
  source?: 'process'|'global';
  processes?: number[];
  hint?: string;
  /** With `matchedOnly`, while no application matches: the entries waited for. */
  bundles?: string[];
}

/** capture, only with `microphone`: the default input changed. */
export interface MicrophoneEvent {
  event: 'microphone';
  change: 'input'|'gone'|'back'|'muted'|'unmuted';
  microphone: MicrophoneState;
}

/** capture: 10 s of only zeros, or of no audio at all, while the applications play. */
export interface SilentEvent {
  event: 'silent';
  reason: 'zeros'|'no_audio';
  seconds: number;
  hint: string;
}

export interface ErrorEvent {
  event: 'error';
  stage: Stage;
  status: Status;
  message: string;
}

/** How the capture's stream was taken down, in "stopped". */
export type Cleanup = {
  ioproc_destroy_status?: Status;
  aggregate_destroy_status?: Status;
  aggregate_removed?: boolean;
  tap_destroy_status: Status;
  tap_removed: boolean;
}|{
  /** Teardown took over 2 s. */
  timed_out: true;
};

/** The last event. */
export interface StoppedEvent {
  event: 'stopped';
  reason: 'SIGTERM'|'SIGINT'|'SIGHUP'|'error';
  /** capture, once it opened a stream. */
  cleanup?: Cleanup;
  /** Only when audio was dropped. */
  dropped_audio_bytes?: number;
}

/**
 * One event of the helper; `event` names it, and comparing it narrows the type. A newer
 * helper may send events that this list does not know yet: they come through as they are,
 * so a `switch` on `event` keeps a `default` branch.
 */
export type HelperEvent =|ReadyEvent|ProcessesEvent|StartedEvent|WaitingEvent|MicrophoneEvent|
    SilentEvent|ErrorEvent|StoppedEvent;

export interface CheckResult {
  /** The system's version. */
  macos: string;
  protocol: number;
  pid: number;
  tap_supported: boolean;
  [key: string]: unknown;
}

export interface PermissionResult {
  protocol: number;
  pid: number;
  asked: boolean;
  system_audio: string;
  [key: string]: unknown;
}

/** How a session ended; `error` is the session's failure, if it had one. */
export interface SessionEnd {
  code: number|null;
  signal: NodeJS.Signals|null;
  error?: Error;
}

export type SessionItem =|{
  type: 'event';
  event: HelperEvent
}
|{
  type: 'audio';
  data: Buffer
}
|{
  type: 'microphone';
  data: Buffer
};

/**
 * One run of the helper in detect or capture mode.
 *
 * 'error' is emitted only while a listener is attached (an EventEmitter would otherwise throw);
 * the error is always `session.error` and the `error` of `exited`, and an async iterator
 * rejects with it once the session is over.
 */
export class Session extends EventEmitter implements AsyncIterable<SessionItem> {
  readonly mode: 'detect'|'capture';
  /** The helper's pid once it runs. */
  readonly pid: number|undefined;
  /** The session's failure, once it had one. */
  readonly error: Error|undefined;
  /** Resolves when the helper has exited and its socket is drained; never rejects. */
  readonly exited: Promise<SessionEnd>;
  /** Sends SIGTERM (SIGKILL 10 s later if need be); resolves like `exited`. */
  stop(): Promise<SessionEnd>;
  /**
   * Items from now until the session ends; leaving the loop early stops the helper. An
   * iterator that falls far behind pauses the socket (and the listeners with it); the helper
   * then drops and counts audio.
   */
  [Symbol.asyncIterator](): AsyncIterableIterator<SessionItem>;

  on(name: 'event', listener: (event: HelperEvent) => void): this;
  /** The other side: mono s16le at 16 kHz. */
  on(name: 'audio', listener: (data: Buffer) => void): this;
  /** This machine's microphone, from a capture with `microphone`: mono s16le at 16 kHz. */
  on(name: 'microphone', listener: (data: Buffer) => void): this;
  on(name: 'log', listener: (line: string) => void): this;
  on(name: 'error', listener: (error: Error) => void): this;
  once(name: 'event', listener: (event: HelperEvent) => void): this;
  once(name: 'audio', listener: (data: Buffer) => void): this;
  once(name: 'microphone', listener: (data: Buffer) => void): this;
  once(name: 'log', listener: (line: string) => void): this;
  once(name: 'error', listener: (error: Error) => void): this;
}

export type Frame = SessionItem;

/** Cuts the helper's byte stream into frames, whatever the size of the pieces it is fed. */
export class FrameParser {
  constructor(onFrame: (frame: Frame) => void);
  /** Throws a FrameError at a broken frame, after the frames in front of it. */
  push(chunk: Buffer): void;
  /** The end of the stream: throws a FrameError if it cut a frame short. */
  end(): void;
}

export class FrameError extends Error {
  /** Where the broken frame starts in the stream. */
  readonly offset: number;
  readonly reason: string;
}

export class HelperError extends Error {
  readonly exitCode: number|null;
  readonly signal: NodeJS.Signals|null;
  /** The end of what the helper wrote on standard error. */
  readonly stderr: string;
}

/** Samples a second in the audio frames (mono, signed 16-bit little-endian). */
export const SAMPLE_RATE: 16000;

export function check(options?: HelperOptions): Promise<CheckResult>;
export function permission(options?: PermissionOptions): Promise<PermissionResult>;
export function detect(options?: DetectOptions): Session;
export function capture(options?: CaptureOptions): Session;

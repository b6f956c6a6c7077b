// Type declarations of the tolvex package.

/// <reference types="node" />
import { EventEmitter } from 'node:events';

/** How long a card operation waits for a swipe, and what ends the wait. */
export interface WaitOptions {
  /** Milliseconds to wait for a swipe; none: until a card comes. NoCard when it runs out. */
  timeout?: number;
  /** Ends the wait (Cancelled); the device is reset. */
  signal?: AbortSignal;
}

export interface VerifyOptions extends WaitOptions {
  /** Read the card back (a second swipe) and compare what was written. */
  verify?: boolean;
}

export interface WriteOptions extends VerifyOptions {
  track1?: string;
  track2?: string;
  track3?: string;
}

export interface OpenOptions {
  /** Baud rate of a serial port (9600). */
  baud?: number;
  /** Ask the device for the communication test before resolving (true). */
  check?: boolean;
}

export interface DeviceEntry {
  kind: 'serial' | 'hid';
  /** What to pass to open(): "COM3", "/dev/ttyUSB0" or "HID:<path>". */
  name: string;
  path: string;
  description: string;
  hardwareId: string;
  serialNumber: string;
  vendorId: number | null;
  productId: number | null;
  /**
   * A name that stays the reader's when the system lists the devices in
   * another order ("hid-sn:A1B2C3", a /dev/serial/by-id path); open() takes it.
   */
  id: string;
  /** With probe: whether the device passed the communication test. */
  answers?: boolean;
  model?: string;
  firmware?: string;
  /** With probe: why the device did not answer. */
  problem?: string;
}

export type Coercivity = 'high' | 'low';
export type FormatLike = TrackFormat | 'iso1' | 'iso2' | 'iso3';
export type RawTracks = RawCard | ReadonlyArray<Uint8Array>;

/** An open link to the reader/writer; made by open(). Every method runs alone on the link. */
export class Device {
  private constructor();
  readonly port: string;
  readonly baud: number;
  readonly closed: boolean;
  /** Closes the link; a wait for a card ends first, with Cancelled. */
  close(): Promise<void>;
  [Symbol.asyncDispose](): Promise<void>;
  /** Waits for a swipe: the three track texts. */
  read(options?: WaitOptions): Promise<Card>;
  /** Waits for a swipe: each track's raw bytes in read order. */
  readRaw(options?: WaitOptions): Promise<RawCard>;
  /** Writes track texts; with verify resolves to the card read back, else null. */
  write(options: WriteOptions): Promise<Card | null>;
  /** Writes raw bytes in read order; with verify resolves to the card read back, else null. */
  writeRaw(raw: RawTracks, options?: VerifyOptions): Promise<RawCard | null>;
  /** Erases tracks 1, 2, 3 (all when none is given); the options may come last. */
  erase(...tracks: Array<1 | 2 | 3 | VerifyOptions>): Promise<void>;
  coercivity(): Promise<Coercivity | 'unknown'>;
  setCoercivity(value: Coercivity): Promise<void>;
  /** [leading zeros of tracks 1 and 3, of track 2]. */
  leadingZero(): Promise<[number, number]>;
  setLeadingZero(track13: number, track2: number): Promise<void>;
  selectBpi(bpi: number): Promise<void>;
  setBpc(track1: number, track2: number, track3: number): Promise<void>;
  firmware(): Promise<string>;
  model(): Promise<string>;
  commTest(): Promise<void>;
  ramTest(): Promise<void>;
  sensorTest(): Promise<void>;
  /** Resets the device: it stops waiting for a card. */
  reset(): Promise<void>;
  leds(which: 'off' | 'on' | 'green' | 'yellow' | 'red'): Promise<void>;
  /**
   * Goes back to this Device's reader after it left: waits (without limit when
   * timeoutMs is left out, once for 0) for its stable id to be listed again and opens it there.
   * Rejects with DeviceNotFound when it was not back in time; the reader starts from its own settings.
   */
  reopen(timeoutMs?: number, options?: { signal?: AbortSignal }): Promise<void>;
  /** Its coercivity, then its raw bits when any track has them, else its texts. */
  writeImage(image: CardImage, options?: VerifyOptions): Promise<Card | RawCard | null>;
}

/**
 * Opens a link: "auto", "COM3", "/dev/ttyUSB0", "HID", "HID:<path>" or a stable id
 * (DeviceEntry.id). Each Device is a link of its own; a reader another Device holds rejects with LinkBusy.
 */
export function open(port?: string, options?: OpenOptions): Promise<Device>;
/** The serial ports and HID readers present; with probe, each asked whether it answers. */
export function listDevices(options?: { probe?: boolean; baud?: number }): Promise<DeviceEntry[]>;

/** One event of watch(): a device arrived or left; `id` is its stable id. */
export interface DeviceEvent {
  event: 'arrived' | 'left';
  device: DeviceEntry;
  id: string;
}
/** A running watch: 'arrived', 'left' and 'event' events, and an async iterator. */
export class Watch extends EventEmitter implements AsyncIterable<DeviceEvent> {
  on(event: 'arrived' | 'left' | 'event', listener: (e: DeviceEvent) => void): this;
  on(event: 'stop', listener: () => void): this;
  stop(): Promise<void>;
  [Symbol.asyncIterator](): AsyncIterator<DeviceEvent>;
}
/** Starts watching readers and serial ports (one watch per process). */
export function watch(): Watch;
/** The loaded library's version, "MAJOR.MINOR.PATCH". */
export function version(): string;
/** The loaded library's version text, "Tolvex v2.0". */
export function libraryVersionText(): string;
/** The file the library was loaded from. */
export function libraryPath(): string;
/** Every frame sent and reply received, to a callback (null stops); card data only with data. */
export function trace(callback: ((line: string) => void) | null, options?: { data?: boolean }): Promise<void>;
export function traceFile(path: string | null, options?: { data?: boolean }): Promise<void>;

export class TrackFormat {
  constructor(format: {
    width: 4 | 5 | 6 | 7;
    parity: 'odd' | 'even' | 'none';
    startSentinel: number;
    endSentinel: number;
    name?: string;
  });
  readonly width: number;
  readonly parity: 'odd' | 'even' | 'none';
  readonly startSentinel: number;
  readonly endSentinel: number;
  readonly name: string;
  readonly offset: number;
  readonly startChar: string;
  readonly endChar: string;
  equals(other: unknown): boolean;
  static named(name: 'iso1' | 'iso2' | 'iso3'): TrackFormat;
}
export const ISO1: TrackFormat;
export const ISO2: TrackFormat;
export const ISO3: TrackFormat;
export const ISO: readonly [TrackFormat, TrackFormat, TrackFormat];

/** One track's raw bytes (read order) to its text; DecodeError when they do not decode. */
export function decodeTrack(raw: Uint8Array, format?: FormatLike): string;
/** One track's text to raw bytes in read order. */
export function encodeTrack(text: string, format?: FormatLike): Buffer;
/** The bytes with each byte's bit order reversed. */
export function reverseBits(data: Uint8Array): Buffer;

export type ReadingCheck =
  | 'parity' | 'startSentinel' | 'endSentinel' | 'lrc' | 'characters' | 'leadingZeros' | 'trailingZeros';

/** One reading of raw bits by the card library's format detection. */
export interface Reading {
  /** null: the hexadecimal dump, which comes last. */
  format: TrackFormat | null;
  direction: 'forward' | 'backward';
  startBit: number;
  endBit: number;
  score: number;
  /** The score reaches the library's threshold: this is the track's format. */
  found: boolean;
  passed: ReadingCheck[];
  failed: ReadingCheck[];
  parityErrors: number;
  firstParityError: number;
  text: string;
  /** "5-bit, odd parity, swiped backwards, LRC ok" */
  description: string;
  /** The bits forward from the start sentinel, for decodeTrack in `format`. */
  bits: Buffer | null;
}

/** The readings of a track's raw bits (read order), best first; [] for blank bits. */
export function detectFormat(raw: Uint8Array): Reading[];

/** The ISO fields of one track, as the card library parses them. */
export interface IsoFields {
  layout: 'track1-b' | 'track2' | 'track3';
  /** The whole account number; util.inspect and JSON leave it out. */
  readonly pan: string;
  /** The account number with all but the first 6 and last 4 digits masked. */
  panMasked: string;
  panLength: number;
  name: string | null;
  /** YYMM, null when left out. */
  expiry: string | null;
  serviceCode: string | null;
  formatCode: string | null;
  discretionary: string;
  luhnOk: boolean;
  /** Known for texts decoded from raw bits, else null. */
  lrcOk: boolean | null;
}

/** The three track texts of a card; printed forms mask the account number. */
export class Card {
  constructor(tracks?: ReadonlyArray<string | null>, options?: { decoded?: boolean });
  readonly tracks: readonly [string, string, string];
  readonly decoded: boolean;
  readonly track1: string;
  readonly track2: string;
  readonly track3: string;
  /** The texts with each ISO track's account number masked. */
  readonly maskedTracks: [string, string, string];
  /** The ISO fields of track 1, else 2, else 3; null when none is in a known layout. */
  readonly iso: IsoFields | null;
  trackIso(track: 1 | 2 | 3): IsoFields | null;
  /** The AAMVA licence fields; licence number and birth date masked unless showPrivate. */
  trackLicence(track: 1 | 2 | 3, options?: { showPrivate?: boolean }): { layout: string; fields: Record<string, string> } | null;
  equals(other: unknown): boolean;
  toString(): string;
}

export interface TrackImage {
  readonly text: string | null;
  readonly raw: Buffer | null;
  /** null: the track's own ISO format. */
  readonly format: TrackFormat | null;
}

/** A card image document (docs/card-image.md), read and written by the card library. */
export class CardImage {
  constructor(image?: {
    tracks?: ReadonlyArray<{ text?: string | null; raw?: Uint8Array | null; format?: FormatLike | null } | null>;
    coercivity?: Coercivity | null;
    description?: string;
  });
  readonly tracks: readonly [TrackImage, TrackImage, TrackImage];
  readonly coercivity: Coercivity | null;
  readonly description: string;
  static fromCard(card: Card | null, raw?: RawCard | null, options?: { coercivity?: Coercivity | null; description?: string }): CardImage;
  /** CardImageError says "SOURCE:LINE: key.path: reason". */
  static parse(json: string, source?: string): CardImage;
  static load(path: string): Promise<CardImage>;
  serialize(): string;
  save(path: string): Promise<void>;
  formatOf(track: 1 | 2 | 3): TrackFormat;
  toCard(): Card;
  toRaw(): RawCard;
}

/** The raw bytes of a card's three tracks in read order. */
export class RawCard {
  constructor(tracks?: ReadonlyArray<Uint8Array | null>);
  readonly tracks: readonly [Buffer, Buffer, Buffer];
  readonly track1: Buffer;
  readonly track2: Buffer;
  readonly track3: Buffer;
  decode(formats?: readonly [FormatLike, FormatLike, FormatLike]): Card;
  static encode(card: Card | ReadonlyArray<string>, formats?: readonly [FormatLike, FormatLike, FormatLike]): RawCard;
}

export class TolvexError extends Error {
  /** The library's result code, or null. */
  code: number | null;
  /** The code's name in tolvex.h ("MSR_ERR_RECEIVE"), else the class name. */
  name: string;
  /** The library function that failed, or null. */
  function: string | null;
  /** The library's words for the code, or null. */
  words: string | null;
}
export class LibraryNotFound extends TolvexError {
  looked: string[];
}
export class LinkError extends TolvexError {}
export class DeviceNotFound extends LinkError {
  /** The OS error where the open failed (errno, GetLastError), -1 for none, null when not known. */
  osError: number | null;
  osMessage: string | null;
}
/** The reader is open already, in another Device or another program. */
export class LinkBusy extends LinkError {}
export class NoAnswer extends TolvexError {}
export class ProtocolError extends TolvexError {}
export class ReadFailed extends ProtocolError {}
export class WriteFailed extends TolvexError {}
export class VerifyMismatch extends WriteFailed {
  mismatches: Array<{ track: 1 | 2 | 3; expected: string | Buffer; read: string | Buffer }>;
}
export class NoCard extends TolvexError {}
/** name "AbortError"; cause: the signal's reason. */
export class Cancelled extends TolvexError {}
export class InvalidArgument extends TolvexError {}
export class DecodeError extends TolvexError {}
export class CardImageError extends TolvexError {}

declare const tolvex: {
  open: typeof open;
  listDevices: typeof listDevices;
  watch: typeof watch;
  Watch: typeof Watch;
  version: typeof version;
  libraryVersionText: typeof libraryVersionText;
  libraryPath: typeof libraryPath;
  trace: typeof trace;
  traceFile: typeof traceFile;
  decodeTrack: typeof decodeTrack;
  encodeTrack: typeof encodeTrack;
  reverseBits: typeof reverseBits;
  detectFormat: typeof detectFormat;
  Device: typeof Device;
  Card: typeof Card;
  RawCard: typeof RawCard;
  CardImage: typeof CardImage;
  TrackFormat: typeof TrackFormat;
  ISO: typeof ISO;
  ISO1: typeof ISO1;
  ISO2: typeof ISO2;
  ISO3: typeof ISO3;
  TolvexError: typeof TolvexError;
  LibraryNotFound: typeof LibraryNotFound;
  LinkError: typeof LinkError;
  DeviceNotFound: typeof DeviceNotFound;
  LinkBusy: typeof LinkBusy;
  NoAnswer: typeof NoAnswer;
  ProtocolError: typeof ProtocolError;
  ReadFailed: typeof ReadFailed;
  WriteFailed: typeof WriteFailed;
  VerifyMismatch: typeof VerifyMismatch;
  NoCard: typeof NoCard;
  Cancelled: typeof Cancelled;
  InvalidArgument: typeof InvalidArgument;
  DecodeError: typeof DecodeError;
  CardImageError: typeof CardImageError;
};
export default tolvex;

// The package as an ES module: the same objects as require('tolvex').
import tolvex from './index.js';

export default tolvex;
export const {
  open, Device, listDevices, watch, Watch, version, libraryVersionText, libraryPath, trace, traceFile,
  Card, RawCard, CardImage, TrackFormat, ISO, ISO1, ISO2, ISO3, decodeTrack, encodeTrack, reverseBits, detectFormat,
  TolvexError, LibraryNotFound, LinkError, DeviceNotFound, LinkBusy, NoAnswer, ProtocolError,
  ReadFailed, WriteFailed, VerifyMismatch, NoCard, Cancelled, InvalidArgument, DecodeError,
  CardImageError,
} = tolvex;

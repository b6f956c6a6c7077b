using System;
using System.Collections.Generic;

namespace Tolvex
{
    /// <summary>
    /// Base of every exception the binding throws for the library or the device.
    /// A failed library call throws the subclass that fits its result code:
    /// <code>
    /// TolvexException
    /// ├── LibraryNotFoundException   the shared library could not be loaded
    /// ├── LinkException              the command could not be sent (MSR_ERR_SEND)
    /// │   ├── DeviceNotFoundException the port or reader could not be opened / none found
    /// │   └── LinkBusyException      the reader is open in another Device or program
    /// ├── NoAnswerException          the device did not answer in time (MSR_ERR_RECEIVE)
    /// ├── ProtocolException          the reply was malformed (MSR_ERR_NO_ESC, _REPLY, _TRACK)
    /// │   └── ReadFailedException    the device reported a failed read (MSR_ERR_STATUS)
    /// ├── WriteFailedException       the device reported a failed write or erase (MSR_WRITE_FAILED)
    /// │   └── VerifyMismatchException the card read back differs from what was written
    /// ├── NoCardException            no card was swiped within the timeout
    /// ├── CancelledException         Close() ended the wait for a card
    /// ├── InvalidArgumentException   the library refused the arguments (MSR_ERR_ARGUMENT)
    /// ├── DecodeException            raw bits that do not decode in the track's format
    /// └── CardImageException         a card image that is refused
    /// </code>
    /// The message has the form "&lt;what failed&gt;: &lt;code&gt; &lt;NAME&gt;: &lt;words&gt;"
    /// when a result code is involved, in the words of the tolvex tool.
    /// </summary>
    [Serializable]
    public class TolvexException : Exception
    {
        /// <summary>A failure without a result code.</summary>
        /// <param name="message">The whole text.</param>
        public TolvexException(string message) : base(message) { }

        /// <summary>A failure with a result code.</summary>
        /// <param name="message">The whole text.</param>
        /// <param name="code">The library's result code, or null.</param>
        /// <param name="name">The code's name in tolvex.h, or null.</param>
        /// <param name="function">The library function that failed, or null.</param>
        public TolvexException(string message, int? code, string name, string function)
            : base(message)
        {
            Code = code;
            Name = name;
            Function = function;
        }

        /// <summary>A failure caused by another exception.</summary>
        /// <param name="message">The whole text.</param>
        /// <param name="inner">The cause.</param>
        public TolvexException(string message, Exception inner) : base(message, inner) { }

        /// <summary>The library's result code, or null when none is involved
        /// (a timeout, a library that cannot be loaded, an open that failed).</summary>
        public int? Code { get; internal set; }

        /// <summary>The code's name in tolvex.h ("MSR_ERR_RECEIVE"), or null.</summary>
        public string Name { get; internal set; }

        /// <summary>The library function that failed ("MSR_Get_Read_Data"), or null.</summary>
        public string Function { get; internal set; }

        /// <summary>The exception for result <paramref name="code"/> of
        /// <paramref name="function"/>; <paramref name="what"/> says what failed.</summary>
        /// <param name="code">The result code.</param>
        /// <param name="function">The library function that returned it.</param>
        /// <param name="what">What failed, the start of the message.</param>
        /// <param name="polling">Whether the function is a polling one (-1 is then the
        /// pending count that could not be read).</param>
        /// <returns>The exception to throw.</returns>
        public static TolvexException FromCode(int code, string function, string what,
                                               bool polling = false)
        {
            string name = ResultWords.Name(code, polling);
            string words = ResultWords.Text(code, polling);
            string shown = name.StartsWith("MSR_", StringComparison.Ordinal) ||
                                   name.StartsWith("TOLVEX_", StringComparison.Ordinal)
                               ? code + " " + name
                               : code.ToString();
            string message = what + ": " + shown + ": " + words;
            switch (code)
            {
            case -1: return new LinkException(message, code, name, function);
            case -2: return new NoAnswerException(message, code, name, function);
            case -3: return new InvalidArgumentException(message, code, name, function);
            case 4: return new ReadFailedException(message, code, name, function);
            case 49: return new WriteFailedException(message, code, name, function);
            // The results of the link functions (tolvex.h: TOLVEX_TIMEOUT ...).
            case -20: return new NoCardException(message) { Code = code, Name = name, Function = function };
            case -21: return new CancelledException(message) { Code = code, Name = name, Function = function };
            case -22:
                return new VerifyMismatchException(message, new TrackMismatch[0])
                {
                    Code = code, Name = name, Function = function
                };
            case -23: return new LinkBusyException(message) { Code = code, Name = name, Function = function };
            case -24:
            case -25:
            case -26:
                return new DeviceNotFoundException(message, null, null, function) { Code = code, Name = name };
            case -27: return new LinkException(message, code, name, function);
            default: return new ProtocolException(message, code, name, function);
            }
        }
    }

    /// <summary>The shared library could not be found or loaded.</summary>
    [Serializable]
    public class LibraryNotFoundException : TolvexException
    {
        /// <summary>Made from the runtime's load failure.</summary>
        /// <param name="message">The whole text.</param>
        /// <param name="inner">The runtime's exception.</param>
        public LibraryNotFoundException(string message, Exception inner) : base(message, inner) { }
    }

    /// <summary>The command could not be sent: no link open, or the transport failed.</summary>
    [Serializable]
    public class LinkException : TolvexException
    {
        /// <summary>A failure without a result code.</summary>
        /// <param name="message">The whole text.</param>
        public LinkException(string message) : base(message) { }

        /// <summary>A failure with a result code.</summary>
        /// <param name="message">The whole text.</param>
        /// <param name="code">The result code.</param>
        /// <param name="name">Its name in tolvex.h.</param>
        /// <param name="function">The library function that returned it.</param>
        public LinkException(string message, int? code, string name, string function)
            : base(message, code, name, function) { }
    }

    /// <summary>Opening failed, or "auto" found no reader (or several).</summary>
    [Serializable]
    public class DeviceNotFoundException : LinkException
    {
        /// <summary>An open that failed.</summary>
        /// <param name="message">The whole text.</param>
        /// <param name="osError">The OS error captured where the open failed, -1 for a
        /// failure without one, null when not known.</param>
        /// <param name="osMessage">The library's text for it, or null.</param>
        /// <param name="function">The library function that failed, or null.</param>
        public DeviceNotFoundException(string message, int? osError = null, string osMessage = null,
                                       string function = null)
            : base(message)
        {
            OsError = osError;
            OsMessage = osMessage;
            Function = function;
        }

        /// <summary>The OS error number (errno or GetLastError), -1 for a failure without
        /// one, null when not known.</summary>
        public int? OsError { get; private set; }

        /// <summary>The library's text for the failure ("open /dev/ttyUSB9: No such file or
        /// directory"), or null.</summary>
        public string OsMessage { get; private set; }
    }

    /// <summary>The reader is open already, in another Device or another program
    /// (TOLVEX_BUSY).</summary>
    [Serializable]
    public class LinkBusyException : LinkException
    {
        /// <summary>Made with its message.</summary>
        /// <param name="message">The whole text.</param>
        public LinkBusyException(string message) : base(message) { }
    }

    /// <summary>The device did not answer, or not in time (MSR_ERR_RECEIVE).</summary>
    [Serializable]
    public class NoAnswerException : TolvexException
    {
        /// <summary>Made from a result code.</summary>
        /// <param name="message">The whole text.</param>
        /// <param name="code">The result code.</param>
        /// <param name="name">Its name in tolvex.h.</param>
        /// <param name="function">The library function that returned it.</param>
        public NoAnswerException(string message, int? code, string name, string function)
            : base(message, code, name, function) { }
    }

    /// <summary>The device's reply was not what the protocol allows.</summary>
    [Serializable]
    public class ProtocolException : TolvexException
    {
        /// <summary>Made from a result code.</summary>
        /// <param name="message">The whole text.</param>
        /// <param name="code">The result code.</param>
        /// <param name="name">Its name in tolvex.h.</param>
        /// <param name="function">The library function that returned it.</param>
        public ProtocolException(string message, int? code, string name, string function)
            : base(message, code, name, function) { }
    }

    /// <summary>The device reported a failed read (MSR_ERR_STATUS): swipe again.</summary>
    [Serializable]
    public class ReadFailedException : ProtocolException
    {
        /// <summary>Made from a result code.</summary>
        /// <param name="message">The whole text.</param>
        /// <param name="code">The result code.</param>
        /// <param name="name">Its name in tolvex.h.</param>
        /// <param name="function">The library function that returned it.</param>
        public ReadFailedException(string message, int? code, string name, string function)
            : base(message, code, name, function) { }
    }

    /// <summary>The device reported that the write or erase failed (MSR_WRITE_FAILED).</summary>
    [Serializable]
    public class WriteFailedException : TolvexException
    {
        /// <summary>Made from a result code.</summary>
        /// <param name="message">The whole text.</param>
        /// <param name="code">The result code, or null.</param>
        /// <param name="name">Its name in tolvex.h, or null.</param>
        /// <param name="function">The library function that returned it, or null.</param>
        public WriteFailedException(string message, int? code, string name, string function)
            : base(message, code, name, function) { }
    }

    /// <summary>One track that differs after a write: what was written and what was read back.</summary>
    public sealed class TrackMismatch
    {
        /// <summary>Made from the track number and both sides.</summary>
        /// <param name="track">The track, 1 to 3.</param>
        /// <param name="expected">What was written: a string or a byte array.</param>
        /// <param name="read">What was read back, of the same kind.</param>
        public TrackMismatch(int track, object expected, object read)
        {
            Track = track;
            Expected = expected;
            Read = read;
        }

        /// <summary>The track, 1 to 3.</summary>
        public int Track { get; private set; }

        /// <summary>What was written: the text (string) or the raw bytes (byte[]).</summary>
        public object Expected { get; private set; }

        /// <summary>What was read back, of the same kind as <see cref="Expected"/>.</summary>
        public object Read { get; private set; }
    }

    /// <summary>The card read back after a write differs from what was written.</summary>
    [Serializable]
    public class VerifyMismatchException : WriteFailedException
    {
        /// <summary>Made from the tracks that differ.</summary>
        /// <param name="message">The whole text.</param>
        /// <param name="mismatches">Each track that differs.</param>
        public VerifyMismatchException(string message, IList<TrackMismatch> mismatches)
            : base(message, null, null, null)
        {
            Mismatches = new List<TrackMismatch>(mismatches).AsReadOnly();
        }

        /// <summary>Each track that differs, in track order.</summary>
        public IList<TrackMismatch> Mismatches { get; private set; }
    }

    /// <summary>
    /// No card was swiped within the timeout; the device was reset. C# has one base
    /// class, so this is a <see cref="TolvexException"/> whose
    /// <see cref="Exception.InnerException"/> is a <see cref="TimeoutException"/>:
    /// <c>catch (TolvexException e) when (e.InnerException is TimeoutException)</c>
    /// catches every timeout of the binding.
    /// </summary>
    [Serializable]
    public class NoCardException : TolvexException
    {
        /// <summary>Made with its message.</summary>
        /// <param name="message">The whole text.</param>
        public NoCardException(string message) : base(message, new TimeoutException(message)) { }
    }

    /// <summary>Close() from another thread ended the wait for a card; the device was reset.
    /// (A CancellationToken ends a wait with OperationCanceledException.)</summary>
    [Serializable]
    public class CancelledException : TolvexException
    {
        /// <summary>Made with its message.</summary>
        /// <param name="message">The whole text.</param>
        public CancelledException(string message) : base(message) { }
    }

    /// <summary>The library refused the arguments before sending (MSR_ERR_ARGUMENT).</summary>
    [Serializable]
    public class InvalidArgumentException : TolvexException
    {
        /// <summary>Made from a result code.</summary>
        /// <param name="message">The whole text.</param>
        /// <param name="code">The result code.</param>
        /// <param name="name">Its name in tolvex.h.</param>
        /// <param name="function">The library function that returned it.</param>
        public InvalidArgumentException(string message, int? code, string name, string function)
            : base(message, code, name, function) { }
    }

    /// <summary>Raw track bits that do not decode in the given format (the codec's
    /// "Read error").</summary>
    [Serializable]
    public class DecodeException : TolvexException
    {
        /// <summary>Made with its message.</summary>
        /// <param name="message">The whole text.</param>
        public DecodeException(string message) : base(message, null, null, "MSR_DecodeTrack") { }
    }

    /// <summary>A card image refused, with where: "card.json:7: tracks[1].raw: ...".</summary>
    [Serializable]
    public class CardImageException : TolvexException
    {
        /// <summary>Made with its message.</summary>
        /// <param name="message">The whole text.</param>
        public CardImageException(string message) : base(message) { }
    }
}

// A yamux peer for interoperability tests, built on hashicorp's library.
//
//	yamux_peer server [flags]        listen on 127.0.0.1:0, print the address, serve one connection
//	yamux_peer client [flags] ADDR   dial ADDR and serve the session as client
//
// The peer exits when its standard input closes, so it never outlives the test.
// Every stream the test opens starts with one command byte:
//
//	E         echo until EOF, then close
//	H         read until EOF, answer the hex SHA-256 of what was read, close
//	G n(8)    send n bytes of the shared pseudo-random sequence, close; a failed
//	          write is reported on a new stream "G err: ..."
//	R         read until an error; report "eof" or "err: ..." on a new stream "R ..."
//	P         ping the test's session; answer "ok" or "err: ..."
//	A         send go-away; answer "ok"
//	O n(4)    open n streams towards the test, each carrying "stream <i>"; answer "ok"
//	C         close the whole session
package main

import (
	"crypto/sha256"
	"encoding/binary"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"net"
	"os"
	"time"

	"github.com/hashicorp/yamux"
)

// Pattern is the xorshift64 sequence the C++ tests generate too.
type Pattern struct{ x uint64 }

func NewPattern() *Pattern { return &Pattern{x: 0x9E3779B97F4A7C15} }

func (p *Pattern) Fill(b []byte) {
	for i := range b {
		if i%8 == 0 {
			p.x ^= p.x << 13
			p.x ^= p.x >> 7
			p.x ^= p.x << 17
		}
		b[i] = byte(p.x >> (8 * uint(i%8)))
	}
}

// report tells the test something on a stream of its own.
func report(sess *yamux.Session, text string) {
	if out, err := sess.OpenStream(); err == nil {
		io.WriteString(out, text)
		out.Close()
	}
}

func serve(sess *yamux.Session, st *yamux.Stream) {
	defer st.Close()
	var cmd [1]byte
	if _, err := io.ReadFull(st, cmd[:]); err != nil {
		return
	}
	switch cmd[0] {
	case 'E':
		io.Copy(st, st)
	case 'H':
		h := sha256.New()
		if _, err := io.Copy(h, st); err != nil {
			fmt.Fprintf(st, "err: %v", err)
			return
		}
		io.WriteString(st, hex.EncodeToString(h.Sum(nil)))
	case 'G':
		var n [8]byte
		if _, err := io.ReadFull(st, n[:]); err != nil {
			return
		}
		left := binary.BigEndian.Uint64(n[:])
		p := NewPattern()
		buf := make([]byte, 64*1024) // a multiple of 8 keeps the sequence aligned
		for left > 0 {
			c := uint64(len(buf))
			if left < c {
				c = left
			}
			p.Fill(buf[:c])
			if _, err := st.Write(buf[:c]); err != nil {
				report(sess, "G err: "+err.Error())
				return
			}
			left -= c
		}
	case 'R':
		_, err := io.Copy(ioutil.Discard, st)
		if err != nil {
			report(sess, "R err: "+err.Error())
		} else {
			report(sess, "R eof")
		}
	case 'P':
		if _, err := sess.Ping(); err != nil {
			fmt.Fprintf(st, "err: %v", err)
			return
		}
		io.WriteString(st, "ok")
	case 'A':
		if err := sess.GoAway(); err != nil {
			fmt.Fprintf(st, "err: %v", err)
			return
		}
		io.WriteString(st, "ok")
	case 'O':
		var n [4]byte
		if _, err := io.ReadFull(st, n[:]); err != nil {
			return
		}
		count := int(binary.BigEndian.Uint32(n[:]))
		done := make(chan error, count)
		for i := 0; i < count; i++ {
			go func(i int) {
				out, err := sess.OpenStream()
				if err != nil {
					done <- err
					return
				}
				_, err = fmt.Fprintf(out, "stream %d", i)
				out.Close()
				done <- err
			}(i)
		}
		for i := 0; i < count; i++ {
			if err := <-done; err != nil {
				fmt.Fprintf(st, "err: %v", err)
				return
			}
		}
		io.WriteString(st, "ok")
	case 'C':
		sess.Close()
	}
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: yamux_peer server|client [flags] [ADDR]")
		os.Exit(2)
	}
	mode := os.Args[1]
	fs := flag.NewFlagSet(mode, flag.ExitOnError)
	keepalive := fs.Duration("keepalive", 0, "keep-alive interval (0 = off)")
	window := fs.Uint("window", 256*1024, "maximum stream window")
	fs.Parse(os.Args[2:])

	go func() { // the test ends us by closing our standard input
		io.Copy(ioutil.Discard, os.Stdin)
		os.Exit(0)
	}()

	cfg := yamux.DefaultConfig()
	cfg.EnableKeepAlive = *keepalive > 0
	if *keepalive > 0 {
		cfg.KeepAliveInterval = *keepalive
	}
	cfg.MaxStreamWindowSize = uint32(*window)
	cfg.ConnectionWriteTimeout = 10 * time.Second
	cfg.LogOutput = os.Stderr

	var conn net.Conn
	var sess *yamux.Session
	var err error
	switch mode {
	case "server":
		ln, lerr := net.Listen("tcp", "127.0.0.1:0")
		if lerr != nil {
			fmt.Fprintln(os.Stderr, lerr)
			os.Exit(1)
		}
		fmt.Println(ln.Addr().String())
		conn, err = ln.Accept()
		ln.Close()
		if err == nil {
			sess, err = yamux.Server(conn, cfg)
		}
	case "client":
		if fs.NArg() != 1 {
			fmt.Fprintln(os.Stderr, "client needs an address")
			os.Exit(2)
		}
		conn, err = net.Dial("tcp", fs.Arg(0))
		if err == nil {
			fmt.Println(conn.LocalAddr().String())
			sess, err = yamux.Client(conn, cfg)
		}
	default:
		err = fmt.Errorf("unknown mode %q", mode)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	for {
		st, err := sess.AcceptStream()
		if err != nil {
			// Stay until the test closes our input, so it can still read what we said.
			select {}
		}
		go serve(sess, st)
	}
}

// A KCP peer for interoperability tests, built on xtaci's kcp-go (forward error
// correction 10 + 3, no encryption, stream mode) with hashicorp's yamux on top when
// -mux is given.
//
//	kcp_peer server [-mux]       listen on 127.0.0.1:0, print "listening ADDR", serve
//	kcp_peer client [-mux] ADDR  dial ADDR and run one exchange as the initiator
//
// The peer exits when the test that started it goes away, so it never outlives it.
// An exchange runs on each session (or each yamux stream): the initiator sends an
// 8-byte big-endian length n; then both sides send n bytes of the shared sequence
// and check the n bytes they receive against it. The peer prints one line per
// exchange: "exchange ok n=N" or "exchange bad: ...", followed by the FEC counters
// "fec recovered=R errors=E parity=P".
package main

import (
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
	kcp "github.com/xtaci/kcp-go"
)

// Sequence is the xorshift64 byte sequence the C++ tests generate too: byte i is byte
// i%8 (little-endian) of the state after i/8+1 steps.
type Sequence struct {
	x   uint64
	pos uint64
}

func NewSequence() *Sequence { return &Sequence{x: 0x9E3779B97F4A7C15} }

func (s *Sequence) Fill(b []byte) {
	for i := range b {
		if s.pos%8 == 0 {
			s.x ^= s.x << 13
			s.x ^= s.x >> 7
			s.x ^= s.x << 17
		}
		b[i] = byte(s.x >> (8 * (s.pos % 8)))
		s.pos++
	}
}

var out sync.Mutex

func report(format string, args ...interface{}) {
	out.Lock()
	defer out.Unlock()
	fmt.Printf(format+"\n", args...)
	s := kcp.DefaultSnmp.Copy()
	fmt.Printf("fec recovered=%d errors=%d parity=%d\n", s.FECRecovered, s.FECErrs, s.FECParityShards)
}

func tune(s *kcp.UDPSession, server bool) {
	s.SetStreamMode(true)
	s.SetWriteDelay(true)
	s.SetNoDelay(1, 20, 2, 1)
	s.SetMtu(1350)
	if server {
		s.SetWindowSize(1024, 1024)
	} else {
		s.SetWindowSize(128, 512)
	}
	s.SetACKNoDelay(false)
	s.SetReadBuffer(4 << 20)
	s.SetWriteBuffer(4 << 20)
}

func sendSequence(c io.Writer, n uint64, done chan<- error) {
	seq := NewSequence()
	buf := make([]byte, 32*1024)
	for n > 0 {
		k := uint64(len(buf))
		if n < k {
			k = n
		}
		seq.Fill(buf[:k])
		if _, err := c.Write(buf[:k]); err != nil {
			done <- err
			return
		}
		n -= k
	}
	done <- nil
}

func checkSequence(c io.Reader, n uint64) error {
	seq := NewSequence()
	buf := make([]byte, 32*1024)
	want := make([]byte, 32*1024)
	var at uint64
	for at < n {
		k := uint64(len(buf))
		if n-at < k {
			k = n - at
		}
		if _, err := io.ReadFull(c, buf[:k]); err != nil {
			return fmt.Errorf("read at %d: %v", at, err)
		}
		seq.Fill(want[:k])
		for i := uint64(0); i < k; i++ {
			if buf[i] != want[i] {
				return fmt.Errorf("byte %d differs", at+i)
			}
		}
		at += k
	}
	return nil
}

// exchange runs one exchange; the initiator knows n, the responder reads it.
func exchange(c io.ReadWriter, initiator bool, n uint64) {
	var head [8]byte
	if initiator {
		binary.BigEndian.PutUint64(head[:], n)
		if _, err := c.Write(head[:]); err != nil {
			report("exchange bad: %v", err)
			return
		}
	} else {
		if _, err := io.ReadFull(c, head[:]); err != nil {
			report("exchange bad: %v", err)
			return
		}
		n = binary.BigEndian.Uint64(head[:])
	}
	sent := make(chan error, 1)
	go sendSequence(c, n, sent)
	if err := checkSequence(c, n); err != nil {
		report("exchange bad: %v", err)
		return
	}
	if err := <-sent; err != nil {
		report("exchange bad: write: %v", err)
		return
	}
	report("exchange ok n=%d", n)
}

func serve(conn net.Conn, mux bool) {
	if !mux {
		exchange(conn, false, 0)
		return
	}
	session, err := yamux.Server(conn, yamux.DefaultConfig())
	if err != nil {
		report("exchange bad: yamux: %v", err)
		return
	}
	for {
		stream, err := session.Accept()
		if err != nil {
			return
		}
		go func() {
			exchange(stream, false, 0)
			stream.Close()
		}()
	}
}

func main() {
	mux := flag.Bool("mux", false, "run yamux over the KCP session")
	size := flag.Uint64("n", 1<<20, "bytes each way (client)")
	flag.Parse()
	parent := os.Getppid()
	go func() {
		for os.Getppid() == parent {
			time.Sleep(200 * time.Millisecond)
		}
		os.Exit(0)
	}()
	switch flag.Arg(0) {
	case "server":
		l, err := kcp.ListenWithOptions("127.0.0.1:0", nil, 10, 3)
		if err != nil {
			fmt.Println("error:", err)
			os.Exit(1)
		}
		l.SetReadBuffer(4 << 20)
		l.SetWriteBuffer(4 << 20)
		fmt.Printf("listening %s\n", l.Addr())
		for {
			s, err := l.AcceptKCP()
			if err != nil {
				return
			}
			tune(s, true)
			go serve(s, *mux)
		}
	case "client":
		s, err := kcp.DialWithOptions(flag.Arg(1), nil, 10, 3)
		if err != nil {
			fmt.Println("error:", err)
			os.Exit(1)
		}
		tune(s, false)
		if !*mux {
			exchange(s, true, *size)
		} else {
			session, err := yamux.Client(s, yamux.DefaultConfig())
			if err != nil {
				report("exchange bad: yamux: %v", err)
			} else if stream, err := session.Open(); err != nil {
				report("exchange bad: open: %v", err)
			} else {
				exchange(stream, true, *size)
				stream.Close()
			}
		}
		select {}
	default:
		fmt.Println("usage: kcp_peer server|client [ADDR]")
		os.Exit(2)
	}
}

// WebSocket echo peer on gorilla/websocket for interoperability tests. It listens on
// a loopback port, prints "listening <port>", then for every connection prints what
// the upgrade request asked for and one line per received message, and echoes every
// message back as a binary message.
package main

import (
	"fmt"
	"net"
	"net/http"
	"os"

	"github.com/gorilla/websocket"
)

func main() {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	upgrader := websocket.Upgrader{CheckOrigin: func(*http.Request) bool { return true }}
	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		fmt.Printf("accept path=%s host=%s origin=%s\n", r.URL.Path, r.Host, r.Header.Get("Origin"))
		c, err := upgrader.Upgrade(w, r, nil)
		if err != nil {
			fmt.Printf("upgrade error %v\n", err)
			return
		}
		defer c.Close()
		for {
			kind, data, err := c.ReadMessage()
			if err != nil {
				fmt.Printf("closed %v\n", err)
				return
			}
			fmt.Printf("message type=%d size=%d\n", kind, len(data))
			if err := c.WriteMessage(websocket.BinaryMessage, data); err != nil {
				return
			}
		}
	})
	fmt.Printf("listening %d\n", ln.Addr().(*net.TCPAddr).Port)
	http.Serve(ln, handler)
}

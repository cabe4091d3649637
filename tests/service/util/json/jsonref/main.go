// Reference for the number writer's differential test: reads one 64-bit pattern per line (hex),
// writes the double's JSON encoding and its shortest plain decimal form, separated by a tab.
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"strconv"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		bits, err := strconv.ParseUint(in.Text(), 16, 64)
		if err != nil {
			fmt.Fprintln(os.Stderr, "bad line:", in.Text())
			os.Exit(2)
		}
		f := math.Float64frombits(bits)
		text, err := json.Marshal(f)
		if err != nil {
			text = []byte("error")
		}
		fmt.Fprintf(out, "%s\t%s\n", text, strconv.FormatFloat(f, 'f', -1, 64))
	}
}

// Containers whose every byte is sound but whose tree unwrap-bundle cannot
// write, or whose numbers are large: a directory and a file of one name in
// one directory, in either order, give the program's fault line with the
// rows before it; a member of 2 GiB or more is listed with its length as the
// program prints it.
import fs from 'node:fs';
import path from 'node:path';
import { args, be16, be32, check, container, done, runDir, openPage, peakWhile, rendererMemory, rowsOfListing, run, same, sameRows, scratch } from './harness.mjs';

const cases = [
    ['dir-then-file.bin', [['dir', 'a', [['file', 'b', 'in a']]], ['file', 'a', 'a file of the same name'],
        ['file', 'z', 'never reached']]],
    ['file-then-dir.bin', [['file', 'first', 'first'], ['file', 'a', 'a file'],
        ['dir', 'a', [['file', 'b', 'in a']]], ['file', 'z', 'never reached']]],
    ['nested.bin', [['dir', 'd', [['dir', 'e', []]]], ['dir', 'd', [['file', 'e', 'where e is a directory']]]]],
    ['merged.bin', [['dir', 'd', [['file', 'x', 'one']]], ['file', 'f', 'f'], ['dir', 'd', [['file', 'x', 'two']]],
        ['file', 'f', 'f again']]],
];

const t = await openPage();
for (const [name, tree] of cases) {
    const file = path.join(scratch, name);
    fs.writeFileSync(file, container(tree));
    const tool = run(args.unwrap, [file], { cwd: runDir() });
    await t.openContainer(file);
    same(await t.fault(), tool.status === 0 ? null : tool.err.replace(/\n$/, ''),
        `${name}: the fault shown is unwrap-bundle's line`);
    sameRows(await t.rows(), rowsOfListing(tool.out), `${name}: the rows are unwrap-bundle's`);
    same(await t.listing(), tool.out, `${name}: the listing is unwrap-bundle's`);
}
const faulted = run(args.unwrap, [path.join(scratch, 'dir-then-file.bin'), path.join(scratch, 'again.out')]);
check(faulted.status === 1, 'unwrap-bundle refuses a file where a directory of its name stands', faulted.err);

// A member of 2^31 + 32 bytes, in a file with holes: its wrapper claims less
// than that, so it is refused once read, its length printed first.
{
    const file = path.join(scratch, 'large-member.bin');
    const size = 2 ** 31 + 32;
    const nodes = Buffer.concat([be16(0x0100), be16(0), be32(0), be32(2), be16(0), be16(1), be32(64), be32(size)]);
    const strings = Buffer.from('\0big\0');
    const head = Buffer.concat([be32(0x55AA382D), be32(32), be32(nodes.length + strings.length), be32(64),
        Buffer.alloc(16), nodes, strings]);
    const fd = fs.openSync(file, 'w');
    fs.writeSync(fd, Buffer.concat([Buffer.alloc(1536), head, Buffer.alloc(64 - head.length),
        Buffer.from('IMD5'), be32(2 ** 31)]));
    fs.ftruncateSync(fd, 1536 + 64 + size);
    fs.closeSync(fd);
    const tool = run(args.unwrap, [file], { cwd: runDir() });
    // Read through, 2 GiB held the renderer at what it read (1.09 GB for
    // 3 GiB) until the worker's collector was made to run as it reads.
    const before = rendererMemory(t.browser);
    const peak = await peakWhile(t.browser, () => t.openContainer(file));
    const mib = n => `${(n / 2 ** 20).toFixed(0)} MiB`;
    console.log(`the renderer: ${mib(before)} before, at most ${mib(peak)} reading 2 GiB through`);
    check(peak < before + (256 << 20), 'a member of 2 GiB: the renderer grows by under 256 MiB reading it',
        `${mib(before)} before, ${mib(peak)} at most`);
    same(await t.fault(), tool.err.replace(/\n$/, ''), 'a member of 2 GiB: the fault is unwrap-bundle\'s line');
    same(await t.listing(), tool.out,
        'a member of 2 GiB: its length is listed as unwrap-bundle lists it');
    fs.rmSync(file);
}
await done(t);

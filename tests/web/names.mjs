// Every name honestly: names that are not UTF-8 text, names longer than a
// file system holds and names Windows reads as a drive are each shown as
// what they are, each row a data-path of its own, and each written into the
// zip under a name of its own that extractors take as it is meant, on Linux
// (unzip, Python's zipfile) and under Windows' model of a path (ntpath).
import fs from 'node:fs';
import path from 'node:path';
import { args, check, container, done, openPage, run, same, scratch } from './harness.mjs';

const bytes = (...parts) => Buffer.concat(parts.map(p => (typeof p === 'string' ? Buffer.from(p, 'latin1') : Buffer.from(p))));
const long = 'n'.repeat(256);

// Each case: the tree, the rows' data-paths and first cells the page must
// show, and the files the zip must give once extracted (path: contents).
const cases = [
    {
        label: 'three names that a lossy decoding makes one',
        tree: [['file', bytes('a\xe9.txt'), 'e acute'], ['file', bytes('a\xea.txt'), 'e circumflex'],
            ['file', bytes('a', [0xef, 0xbf, 0xbd], '.txt'), 'a replacement character']],
        rows: [['a\\xe9.txt', 'a\\xe9.txt'], ['a\\xea.txt', 'a\\xea.txt'], ['a\ufffd.txt', 'a\ufffd.txt']],
        files: 3,
    },
    {
        label: 'a directory and a file whose names differ only in bytes that are not text',
        tree: [['dir', bytes('d\xe9'), [['file', 'inside', 'in d\\xe9']]], ['file', bytes('d\xea'), 'the file d\\xea']],
        rows: [['d\\xe9', 'd\\xe9/'], ['d\\xe9/inside', 'inside'], ['d\\xea', 'd\\xea']],
        files: 2,
    },
    {
        label: 'names Windows reads as a drive',
        tree: [['dir', 'C:', [['file', 'evil.txt', 'below C:']]], ['file', 'C:evil.txt', 'drive-relative'],
            ['file', 'C%3aevil.txt', 'the name the zip might give the one before']],
        rows: [['C:', 'C:/'], ['C:/evil.txt', 'evil.txt'], ['C:evil.txt', 'C:evil.txt'], ['C%3aevil.txt', 'C%3aevil.txt']],
        files: 3,
    },
    {
        label: 'a name of 256 bytes',
        tree: [['file', 'first', 'first'], ['file', long, 'too long a name'], ['file', long.slice(1), 'the longest']],
        rows: [['first', 'first'], [long, long], [long.slice(1), long.slice(1)]],
        files: 3,
        unwritable: long,
    },
];

// The zip, extracted by Python's zipfile and by unzip, and its names as a
// Windows extractor would take them.
const python = `
import json, ntpath, os, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = z.namelist()
z.extractall(sys.argv[2])
files = {}
for top, _, found in os.walk(sys.argv[2]):
    for f in found:
        p = os.path.join(top, f)
        files[os.path.relpath(p, sys.argv[2])] = open(p, 'rb').read().decode('latin1')
outside = [n for n in names if ntpath.splitdrive(n)[0] or ntpath.isabs(n) or '..' in n.replace('\\\\', '/').split('/')]
print(json.dumps({'names': names, 'files': files, 'outside': outside}))
`;

const t = await openPage();
let n = 0;
for (const c of cases) {
    const file = path.join(scratch, `names-${++n}.bin`);
    fs.writeFileSync(file, container(c.tree));
    const tool = run(args.unwrap, [file, path.join(scratch, `names-${n}.out`)]);
    await t.openContainer(file);
    const rows = await t.rows();
    same(rows.map(r => [r.path, r.cells[0]]), c.rows, `${c.label}: each row shows its name with its bytes`);
    same(new Set(rows.map(r => r.path)).size, rows.length, `${c.label}: no two rows share a data-path`);
    same(await t.fault(), null, `${c.label}: the container is sound`);
    if (c.unwritable) {
        check(tool.status === 1, `${c.label}: unwrap-bundle cannot write it`, tool.err);
        const line = tool.err.replace(/\n$/, '');
        same(await t.page.$eval(`tr[data-path="${c.unwritable}"] .unwritable`, e => e.textContent), line,
            `${c.label}: its row says what unwrap-bundle says`);
        const status = await t.page.$eval('#status', e => e.textContent);
        check(status.includes(line) && !status.endsWith('every member checked.'),
            `${c.label}: the status says it too`, status);
    } else {
        check(tool.status === 0, `${c.label}: unwrap-bundle writes the tree`, tool.err);
        same(await t.page.$$eval('.unwritable', e => e.length), 0, `${c.label}: no row is said to be unwritable`);
    }

    const zip = await t.download('[data-role="download-all"]');
    const zipFile = path.join(scratch, `names-${n}.zip`);
    fs.writeFileSync(zipFile, zip.bytes);
    const into = path.join(scratch, `names-${n}.python`);
    const py = run('python3', ['-c', python, zipFile, into]);
    check(py.status === 0, `${c.label}: Python's zipfile extracts the zip`, py.err);
    if (py.status === 0) {
        const got = JSON.parse(py.out);
        same(got.outside, [], `${c.label}: no name in the zip is absolute or has a drive under Windows' model`);
        // Every member of the container, by its contents: none lost, none
        // written over another.
        const wanted = [];
        const walk = items => items.forEach(([kind, , body]) => (kind === 'dir' ? walk(body) : wanted.push(body)));
        walk(c.tree);
        same(Object.values(got.files).filter(v => v.length !== 1536).sort(), wanted.sort(),
            `${c.label}: every member is a file of its own in the zip`);
        same(Object.keys(got.files).length, c.files + 1, `${c.label}: and header.imet beside them`);
        const kept = new Set(got.names.map(name => name.replace(/\/$/, '')));
        if (rows.some(r => !kept.has(r.path))) {
            const status = await t.page.$eval('#status', e => e.textContent);
            check(/written otherwise in the zip/.test(status), `${c.label}: the page says how it wrote the names`,
                status);
        }
    }
    const unzipped = path.join(scratch, `names-${n}.unzip`);
    const uz = run('unzip', ['-q', zipFile, '-d', unzipped]);
    check(uz.status === 0, `${c.label}: unzip extracts the zip`, uz.out + uz.err);
}
await done(t);

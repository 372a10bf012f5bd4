// The firmware's CPUID table: where it is found, its copy in the image, and
// CPUID answers from that copy with the values a table cannot hold filled in.
#include "confidential/sev/cc_blob.h"
#include "confidential/sev/ghcb.h"
#include "confidential/sev/sev.h"
#include "decompressor/address_width.h"
#include "decompressor/string.h"
#include "hw/hw.h"
#include "placement/firmware_info.h"
#include "records/setup_data_walk.h"

// Initialised data: installed before the image copies itself.
__attribute__((section(".data"))) snp_cpuid_table firmware_cpuid_table = {};
__attribute__((section(".data"))) u32 table_std_leaf_max = 0;
__attribute__((section(".data"))) u32 table_hyp_leaf_max = 0;
__attribute__((section(".data"))) u32 table_ext_leaf_max = 0;

namespace {

constexpr efi_guid_t EFI_CC_BLOB_GUID = efi_guid(0x067b1f5f, 0xcf26, 0x44c5, 0x85, 0x54, 0x93, 0xd7, 0x77, 0x91, 0x2d, 0x42);

constexpr u32 CPUID_TABLE_MIN_LEN = 4096;
constexpr u32 IA32_XSS_MSR = 0xda0;
constexpr u64 CR4_OSXSAVE = 1ull << 18;
constexpr u64 CR4_PKE = 1ull << 22;

// The first SETUP_DATA_CC_BLOB record decides.
struct blob_record_search {
    bool seen;
    u64 address;
};

bool visit_record(void* ctx, u64, const setup_data* record)
{
    auto* search = static_cast<blob_record_search*>(ctx);
    if (record->type != SETUP_DATA_CC_BLOB)
        return true;
    search->seen = true;
    // The walker hands over whole records only: a record too short for the
    // address announces nothing.
    if (record->len >= sizeof(u32))
        memcpy(&search->address, record->data, sizeof(u32));
    return false;
}

// The list ended before a record decided: a record the processor cannot
// address, a loop, too many records or one that cannot be real.  Further on
// it may still announce the blob.  An SNP guest that went on without its
// CPUID table would take the hypervisor's CPUID answers, which its owner
// does not trust; no console exists yet, and whatever the hypervisor makes
// of the processor's address width, the worst it gets by this is a guest
// that asks to be terminated, never one on made-up answers.  Any other guest
// has no use for a blob: its list is left to the readers after the console
// is up, which stop the boot over a record out of reach with a message.
void blob_list_unreadable()
{
    if (hw_rdmsr(SEV_STATUS_MSR) & SEV_STATUS_SNP)
        sev_es_terminate(TERM_SET_BOOT, TERM_CPUID_TABLE);
}

bool in_table_range(u32 fn)
{
    if (fn <= table_std_leaf_max)
        return true;
    if (fn >= 0x40000000 && fn <= table_hyp_leaf_max)
        return true;
    return fn >= 0x80000000 && fn <= table_ext_leaf_max;
}

u32 table_count() { return firmware_cpuid_table.count <= SNP_CPUID_COUNT_MAX ? firmware_cpuid_table.count : 0; }

const snp_cpuid_fn* table_entry_for(u32 fn, u32 subfn)
{
    for (u32 i = 0; i < table_count(); i++) {
        const snp_cpuid_fn* e = &firmware_cpuid_table.fn[i];
        if (e->eax_in != fn)
            continue;
        if (cpuid_leaf_is_indexed(fn) && e->ecx_in != subfn)
            continue;
        // Only the base x87/SSE entry describes subleaves 0 and 1 of 0xd.
        if (e->eax_in == 0xd && (e->ecx_in == 0 || e->ecx_in == 1) &&
            !((e->xcr0_in == 1 || e->xcr0_in == 3) && e->xss_in == 0))
            continue;
        return e;
    }
    return nullptr;
}

u64 enabled_xfeatures() { return (hw_read_cr4() & CR4_OSXSAVE) ? hw_xgetbv(0) : 1; }

// The XSAVE area size for the enabled components, from the table's
// component entries.  Summed in 64 bits: a table that claims more than
// fits the 32-bit answer gets no answer.
int xsave_size(bool compacted, u32 leaf_eax, u32* size_out)
{
    constexpr u32 XSAVEC = 1u << 1, XSAVES = 1u << 3;
    u64 features = enabled_xfeatures();
    if (compacted) {
        if (leaf_eax & XSAVES)
            features |= hw_rdmsr(IA32_XSS_MSR);
        if (!(leaf_eax & (XSAVEC | XSAVES)))
            return CPUID_EINVAL;
    }
    u64 size = 576;
    u64 taken = 0;
    for (u32 i = 0; i < table_count(); i++) {
        const snp_cpuid_fn* e = &firmware_cpuid_table.fn[i];
        if (e->eax_in != 0xd || e->ecx_in < 2 || e->ecx_in > 63)
            continue;
        u64 bit = 1ull << e->ecx_in;
        if (!(features & bit) || (taken & bit))
            continue;
        taken |= bit;
        if (compacted) {
            size += e->eax;
        } else {
            u64 end = (u64)e->eax + e->ebx;
            if (end > size)
                size = end;
        }
    }
    if (taken != (features & ~3ull) || size == 0 || size > 0xffffffffull)
        return CPUID_EINVAL;
    *size_out = (u32)size;
    return 0;
}

// The hypervisor's answer to a copy of the leaf; nothing can stand in for
// the values it supplies.
cpuid_leaf hypervisor_answer(ghcb* g, es_em_ctxt* ctxt, const cpuid_leaf* leaf, u32 subfn)
{
    cpuid_leaf copy = *leaf;
    copy.subfn = subfn;
    if (sev_cpuid_hv(g, ctxt, &copy) != 0)
        snp_cpuid_fail();
    return copy;
}

int fix_up(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf)
{
    u64 cr4 = hw_read_cr4();
    switch (leaf->fn) {
    case 0x1: {
        cpuid_leaf hv = hypervisor_answer(g, ctxt, leaf, leaf->subfn);
        leaf->ebx = (hv.ebx & 0xff000000u) | (leaf->ebx & 0x00ffffffu);
        leaf->edx = (hv.edx & (1u << 9)) | (leaf->edx & ~(1u << 9));
        if (cr4 & CR4_OSXSAVE)
            leaf->ecx |= 1u << 27;
        break;
    }
    case 0x7:
        leaf->ecx = (leaf->ecx & ~(1u << 4)) | ((cr4 & CR4_PKE) ? 1u << 4 : 0);
        break;
    case 0xb:
        leaf->edx = hypervisor_answer(g, ctxt, leaf, 0).edx;
        break;
    case 0xd:
        if (leaf->subfn == 0 || leaf->subfn == 1) {
            u32 size;
            int err = xsave_size(leaf->subfn == 1, leaf->eax, &size);
            if (err)
                return err;
            leaf->ebx = size;
        }
        break;
    case 0x8000001e: {
        cpuid_leaf hv = hypervisor_answer(g, ctxt, leaf, leaf->subfn);
        leaf->eax = hv.eax;
        leaf->ebx = (hv.ebx & 0xff) | (leaf->ebx & ~0xffu);
        leaf->ecx = (hv.ecx & 0xff) | (leaf->ecx & ~0xffu);
        break;
    }
    default:
        break;
    }
    return 0;
}

}  // namespace

u64 cc_blob_lookup(const boot_params* bp)
{
    u64 blob = 0;
    u64 tables;
    u32 count;
    if (efi_config_tables_from_boot_params(bp, &tables, &count) == 0)
        blob = efi_lookup_vendor_table(bp, tables, count, EFI_CC_BLOB_GUID);
    if (!blob) {
        blob_record_search search = {false, 0};
        setup_data_walk_end end =
            setup_data_walk(bp->hdr.setup_data, visit_record, &search, physical_address_limit());
        if (!search.seen && end != setup_data_walk_end::end_of_list)
            blob_list_unreadable();
        blob = search.address;
    }
    if (!blob)
        return 0;
    const auto* info = static_cast<const cc_blob_sev_info*>(hw_phys_ptr(blob, sizeof(cc_blob_sev_info)));
    if (!info || info->magic != CC_BLOB_MAGIC)
        sev_es_terminate(TERM_SET_GENERAL, TERM_SNP_FEATURES);
    return blob;
}

void cpuid_table_install(u64 blob)
{
    const auto* info = blob ? static_cast<const cc_blob_sev_info*>(hw_phys_ptr(blob, sizeof(cc_blob_sev_info))) : nullptr;
    if (!info)
        sev_es_terminate(TERM_SET_BOOT, TERM_CPUID_TABLE);
    u64 cpuid_phys = info->cpuid_phys;
    u32 cpuid_len = info->cpuid_len;
    if (!cpuid_phys || cpuid_len < CPUID_TABLE_MIN_LEN)
        sev_es_terminate(TERM_SET_BOOT, TERM_CPUID_TABLE);
    const void* table = hw_phys_ptr(cpuid_phys, sizeof(snp_cpuid_table));
    if (!table)
        sev_es_terminate(TERM_SET_BOOT, TERM_CPUID_TABLE);

    // The count is checked on the copy, so the table that is used is the
    // table that was checked.
    memcpy(&firmware_cpuid_table, table, sizeof(snp_cpuid_table));
    u32 count = firmware_cpuid_table.count;
    if (count == 0 || count > SNP_CPUID_COUNT_MAX) {
        firmware_cpuid_table.count = 0;
        sev_es_terminate(TERM_SET_BOOT, TERM_CPUID_TABLE);
    }
    for (u32 i = 0; i < count; i++) {
        const snp_cpuid_fn* e = &firmware_cpuid_table.fn[i];
        if (e->eax_in == 0x0)
            table_std_leaf_max = e->eax;
        else if (e->eax_in == 0x40000000)
            table_hyp_leaf_max = e->eax;
        else if (e->eax_in == 0x80000000)
            table_ext_leaf_max = e->eax;
    }
}

int snp_cpuid(ghcb* g, es_em_ctxt* ctxt, cpuid_leaf* leaf)
{
    if (table_count() == 0)
        return CPUID_EOPNOTSUPP;
    const snp_cpuid_fn* e = table_entry_for(leaf->fn, leaf->subfn);
    if (e) {
        leaf->eax = e->eax;
        leaf->ebx = e->ebx;
        leaf->ecx = e->ecx;
        leaf->edx = e->edx;
    } else {
        leaf->eax = leaf->ebx = leaf->ecx = leaf->edx = 0;
        if (!in_table_range(leaf->fn))
            return 0;
    }
    return fix_up(g, ctxt, leaf);
}

void snp_cpuid_fail() { sev_es_terminate(TERM_SET_BOOT, TERM_CPUID_HV); }

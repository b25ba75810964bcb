
# Vorn Compute - Slice-based VM Compute Manager
# Slice = 4GB RAM unit. All VM deployments require a slice.

# ── Enums ────────────────────────────────────────────────────────────────

NodeStatus = "online" | "offline" | "degraded"

SliceStatus = "free" | "in_use" | "reserved" | "degraded"

VmState = "provisioning" | "stopped" | "starting" | "running" | "stopping" | "restarting" | "error" | "deleted"


# ── Embedded Types ────────────────────────────────────────────────────────

# VM deployment configuration (embedded, not a root object)
VmConfig = {
    cpu_count: u32
    image: str
    network_config?: str
    extra_args?: str
}

# Live node statistics (embedded, not a root object)
# CPU/memory percentages are u32 * 100 (e.g. 5042 = 50.42%)
NodeStats = {
    cpu_usage: u32
    memory_used_mb: u64
    memory_total_mb: u64
    memory_percent: u32
    disk_used_gb: u64
    disk_total_gb: u64
    disk_percent: u32
    uptime_secs: u64
    load_avg_1: u32
    load_avg_5: u32
    load_avg_15: u32
    running_vms: u32
    network_rx_bytes_per_sec: u64
    network_tx_bytes_per_sec: u64
    network_rx_bytes_total: u64
    network_tx_bytes_total: u64
    timestamp: u64
}

# Per-VM resource statistics (embedded, not a root object)
# Tracks the cloud-hypervisor process for a specific VM.
VmStats = {
    vm_sid: str
    pid: u32
    cpu_usage: u32
    memory_rss_mb: u64
    disk_read_bytes: u64
    disk_write_bytes: u64
    uptime_secs: u64
    timestamp: u64
}

# Deployment log entry (embedded, not a root object)
# Tracks progress of a background operation (deploy, start, stop, etc.)
DeploymentLog = {
    deployment_id: str
    lines: [str]
    status: str
    started_at: u64
    updated_at: u64
}

# Result of migrating VMs from one secret to another
MigrateSecretResult = {
    migrated_count: u32
    failed_count: u32
}

# SSH key entry with metadata
SshKeyEntry = {
    label: str
    value: str
    enabled: bool
}


# ── Root Objects ──────────────────────────────────────────────────────────

# ComputeNode - represents this physical host [rootobject]
# One node per running instance. Auto-registered on startup.
ComputeNode = {
    sid: str
    name?: str @index
    hostname: str @index
    total_memory_gb: u32
    total_disk_gb: u64
    reserved_memory_gb: u32
    slice_count: u32
    status: NodeStatus
    created_at: otime
    updated_at: otime
}

# Slice - atomic unit of compute capacity (always 4GB RAM) [rootobject]
# Created automatically from hardware detection at startup.
# Slices have proportional SSD allocation based on total disk / slice count.
Slice = {
    sid: str
    name?: str @index
    node_sid: str @index
    index: u32
    memory_gb: u32
    disk_gb: u64
    status: SliceStatus
    vm_sid?: str
    created_at: otime
    updated_at: otime
}

# Vm - virtual machine always bound to exactly one slice [rootobject]
# secret?: ownership token; empty/missing = no protection (backward compatible)
# logs: accumulated operation log lines (deploy, start, stop, etc.) — persisted to disk
Vm = {
    sid: str
    name?: str @index
    slice_sid: str @index
    node_sid: str @index
    state: VmState
    config: VmConfig
    secret?: str
    job_id?: str
    hypervisor_id?: str
    ovalnet_ip?: str
    ssh_keys: [str]
    logs: [str]
    log_status?: str
    created_at: otime
    updated_at: otime
}

# SshKeyStore - per-secret SSH key storage [rootobject]
# SID is deterministic from secret hash. One store per secret.
SshKeyStore = {
    sid: str
    secret_hash: str @index
    keys: [SshKeyEntry]
    created_at: otime
    updated_at: otime
}


# ── Service ────────────────────────────────────────────────────────────────

service ComputeService {
    version: "1.0.0"
    description: "Vorn Compute compute manager - slice-based VM lifecycle"

    # Node
    node_register() -> ComputeNode

    node_status() -> ComputeNode

    # Slices (read-only from client — managed by node internally)
    list_slices() -> [Slice]

    get_slice(sid: str) -> Slice

    # VMs — deploy across one or more slices
    # slice_count: number of slices to merge into this VM
    # secret: ownership token; empty = no protection (backward compatible)
    deploy_vm(
        name: str,
        slice_count: u32,
        secret: str,
        image: str,
        ssh_keys: [str],
    ) -> Vm

    start_vm(sid: str, secret: str) -> Vm

    stop_vm(sid: str, secret: str) -> Vm

    restart_vm(sid: str, secret: str) -> Vm

    delete_vm(sid: str, secret: str) -> bool

    list_vms(secret: str) -> [Vm]

    get_vm(sid: str, secret: str) -> Vm

    attach_hypervisor(vm_sid: str, hypervisor_id: str, secret: str) -> Vm

    vm_logs(sid: str, secret: str) -> str

    vm_exec(sid: str, command: str, args: [str], secret: str) -> i32

    # SSH key management — update stored keys and inject into running VM
    inject_ssh_keys(sid: str, ssh_keys: [str], secret: str) -> Vm

    # Statistics
    node_stats() -> str

    vm_stats(vm_sid: str, secret: str) -> str

    # Deployment logs (read-only, no secret required)
    get_deployment_logs(deployment_id: str) -> DeploymentLog

    list_deployments() -> [DeploymentLog]

    # Secret management
    migrate_secret(old_secret: str, new_secret: str) -> MigrateSecretResult

    # SSH key management (per-secret, server-side)
    get_ssh_keys(secret: str) -> str

    set_ssh_keys(secret: str, keys: str) -> str

    # Available VM images (from registry)
    list_images() -> str

    # Background jobs (admin)
    list_jobs() -> str

    job_logs(proc_job_id: u32) -> str
}
